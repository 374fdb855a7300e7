// The start of the unpacked installer: from its open file, by a process of the runner's own that
// holds the run lock until the installer has ended, with a clean signal state.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "runner/options/program_options.h"
#include "runner/report.h"
#include "runner/runner.h"
#include "sw/file_access.h"
#include "sw/printable_name.h"
#include "sw/script_interpreter.h"

using vird::plugin::web::runner::Trace;

namespace {

// What the process that starts the installer reports when it could not fork it.
constexpr int kKeeperForkFailed = -1;

// The folder part of `path` ("/" for a file in the root folder).
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The path of the file open at `fd`, as the kernel knows it.
std::string PathOfDescriptor(int fd) {
    char path[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
}

// Why starting the file open at `fd` failed with `error`, for an administrator: the error's text,
// and for a refusal on a file system mounted noexec, which mount option to change.
std::string DescribeStartError(int error, int fd) {
    std::string reason = std::strerror(error);
    struct statvfs file_system;
    if (error == EACCES && fstatvfs(fd, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC))
        reason +=
            ": the file system that holds " + FolderOf(PathOfDescriptor(fd)) + " is mounted noexec";
    return reason;
}

// Puts every signal back to its default action and unblocks all, whatever the runner inherited
// (pkexec hands on SIGPIPE and the C library's own signal 32 ignored) or set for itself. Through
// the system call: the C library refuses to touch the signals that it keeps for itself. An
// all-zero kernel sigaction is the default action with no flags and an empty mask.
void ResetSignals() {
    const unsigned long default_action[4] = {};
    // The kernel's signal set: one bit for each of its 64 signals.
    constexpr std::size_t kernel_signal_set_size = 64 / CHAR_BIT;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        syscall(SYS_rt_sigaction, signal_number, default_action, nullptr, kernel_signal_set_size);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The status by which a process that ended with `status` (from waitpid) is told on: its exit
// status, or 128 plus the number of the signal that ended it, as shells tell it.
int StatusOf(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The process that starts the installer and waits for it, holding the run lock that it inherited
// until the installer has ended and `after` is done. It reports a failed start through `report`
// and ends with the installer's status.
[[noreturn]] void KeepInstaller(int installer, char* const* argv, bool script, int report,
                                const AfterInstaller& after) {
    // The user-mode child reads the report until every writer is gone; the runner's is enough.
    CloseReportChannel();
    // A terminal's Ctrl-C or hangup is for the installer; this process ends with it.
    for (const int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE})
        signal(signal_number, SIG_IGN);
    // Inherited SIGCHLD ignored would leave no installer to wait for.
    signal(SIGCHLD, SIG_DFL);
    const pid_t child = fork();
    if (child == -1) {
        const int failed = kKeeperForkFailed;
        [[maybe_unused]] const ssize_t written = write(report, &failed, sizeof failed);
        _exit(1);
    }
    if (child == 0) {
        ResetSignals();
        if (script) fcntl(installer, F_SETFD, 0);
        fexecve(installer, argv, environ);
        const int start_errno = errno;
        [[maybe_unused]] const ssize_t written = write(report, &start_errno, sizeof start_errno);
        _exit(1);
    }
    close(report);
    int status = 0;
    while (waitpid(child, &status, 0) == -1) {
        if (errno != EINTR) _exit(1);
    }
    for (const std::string& file : after.files_to_remove)
        unlinkat(after.directory, file.c_str(), 0);
    _exit(StatusOf(status));
}

}  // namespace

int StartInstaller(int installer, const std::string& name, const std::vector<std::string>& tokens,
                   const AfterInstaller& after) {
    // A script: the kernel hands its interpreter the file as /dev/fd/N, which it can open only
    // while the descriptor is open.
    const auto script_line = sw::read_interpreter_line(installer);
    if (script_line) {
        const std::string& interpreter = script_line->interpreter;
        if (const std::string problem = sw::find_changeable_by_others(interpreter);
            !problem.empty()) {
            Trace("Interpreter refused: ", sw::quote_name(interpreter), ": ", problem);
            ReportProblem("the installer was not started: its interpreter " +
                          sw::quote_name(interpreter) + " is not safe to run as root (" + problem +
                          "): ask the vendor for an installer that uses one of the system's "
                          "interpreters");
            return 1;
        }
    }
    // Traced before the fork: the child writes nothing before it starts the installer, since a
    // write can end it there (a file-size limit on the trace, a closed pipe), and its parent would
    // then take its end for a start.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Trace("args ", i, ": ", tokens[i]);
        argv.push_back(const_cast<char*>(tokens[i].c_str()));
    }
    argv.push_back(nullptr);
    const bool script = script_line.has_value();

    // The installer's starter reports a failed start through this pipe; a started installer
    // closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int pipe_errno = errno;
        Trace("Start failed: pipe2: ", std::strerror(pipe_errno));
        ReportProblem(std::string("the installer could not start: ") + std::strerror(pipe_errno));
        return 1;
    }
    const pid_t keeper = fork();
    if (keeper == -1) {
        const int fork_errno = errno;
        close(report[0]);
        close(report[1]);
        Trace("Fork failed");
        ReportProblem(std::string("the installer could not start: ") + std::strerror(fork_errno));
        return 1;
    }
    if (keeper == 0) {
        close(report[0]);
        KeepInstaller(installer, argv.data(), script, report[1], after);
    }

    close(report[1]);
    int start_errno = 0;
    ssize_t received;
    do {
        received = read(report[0], &start_errno, sizeof start_errno);
    } while (received == -1 && errno == EINTR);
    close(report[0]);
    if (received == 0) {
        if (!after.wait) return 0;
        int status = 0;
        while (waitpid(keeper, &status, 0) == -1) {
            if (errno != EINTR) return 1;
        }
        return StatusOf(status);
    }
    if (received == static_cast<ssize_t>(sizeof start_errno) && start_errno == kKeeperForkFailed) {
        Trace("Fork failed");
        ReportProblem("the installer could not start: no process could be made for it");
        return 1;
    }
    Trace("Execl failed");
    const bool told = received == static_cast<ssize_t>(sizeof start_errno);
    const std::string reason =
        told ? DescribeStartError(start_errno, installer) : "it ended before it started";
    if (told) Trace("Start error: ", reason);
    ReportProblem("the installer could not start: " + reason);
    return 1;
}

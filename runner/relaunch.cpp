// User mode: the runner started by an ordinary user asks for root through pkexec and starts the
// very file that the user started as root.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "runner/options/cmd_parser.h"
#include "runner/options/program_options.h"
#include "runner/process/process.h"
#include "runner/relaunch_policy.h"
#include "runner/report.h"
#include "runner/runner.h"
#include "sw/printable_name.h"
#include "sw/resource_section.h"

using vird::plugin::web::runner::Trace;
namespace Helper = vird::plugin::web::runner::Helper;

namespace {

// The path through which root starts the executable of the process `pid`: the file itself, not
// whatever bears its name by then.
std::string ExecutableOfProcess(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/exe";
}

// Signals that would end the waiting child while root may still be about to start its file
// through /proc/<pid>/exe; with the child gone, another process could be given its pid. A handler
// (not SIG_IGN) keeps them at their default action in pkexec and the programs it starts.
void OutliveHangupAndTerminate() {
    struct sigaction keep_waiting {};
    keep_waiting.sa_handler = [](int) {};
    sigaction(SIGHUP, &keep_waiting, nullptr);
    sigaction(SIGTERM, &keep_waiting, nullptr);
}

// pkexec's status when it did not grant the rights (not authorized, no polkit agent, an error);
// 126 is a dismissed dialog.
constexpr int kPkexecFailed = 127;

// Tells the person what went wrong: on standard error, and on a desktop without a terminal as a
// notification, through programs found in `program_folders`.
void TellUser(const std::string& text, const std::vector<std::string>& program_folders) {
    ReportProblem(text);
    if (OnDesktopWithoutTerminal()) NotifyDesktop(text, program_folders);
}

// What to tell the person of a relaunch that ended with the wait status `status`, given the line
// that the root runner sent back (`report`); an empty string when there is nothing to tell: it
// went ahead, or the person cancelled the dialog.
std::string DescribeRelaunchEnd(int status, const std::string& report) {
    if (status == 0) return "";
    if (!report.empty()) return report;
    if (status == -1 || !WIFEXITED(status)) return "the relaunch as root could not be run";
    if (WEXITSTATUS(status) == 126) return "";
    if (WEXITSTATUS(status) == kPkexecFailed)
        return "pkexec did not grant administrator rights (a wrong password, no polkit "
               "authentication agent running, or no right to install): start the runner in a "
               "desktop session, or as root";
    return "the installation as root failed (status " + std::to_string(WEXITSTATUS(status)) +
           "): start the runner again with -debug to see why";
}

// Why user mode does not relaunch: the trace's words, and what the person is told to do.
struct Refusal {
    std::string trace;
    std::string advice;
};

// Why the runner at `exe_path`, whose file is read at `payload_path`, must not be relaunched
// through `programs`, or nothing when it may.
std::optional<Refusal> FindRefusal(const std::string& exe_path, const RelaunchPrograms& programs,
                                   const std::string& payload_path) {
    const uid_t caller = geteuid();
    if (const std::string problem = FindRelaunchProblem(
            exe_path, caller,
            [caller](gid_t group) { return GroupHasOtherMembers(group, caller); });
        !problem.empty()) {
        return Refusal{problem, "the runner is not started as root, since " + problem +
                                    ": move it to a folder of your own and start it from there"};
    }
    // Started through the dynamic loader, the process's executable is the loader: relaunched, it
    // would run as root with the runner's arguments, and fail.
    if (!sw::carries_runner_note(payload_path)) {
        const std::string problem = exe_path + " is not a runner: start the runner file itself";
        return Refusal{problem, problem};
    }
    // Never looked up through PATH instead: see SYSTEM_PROGRAM_FOLDERS.
    for (const auto& [program, path] :
         {std::pair{"pkexec", programs.pkexec}, {"env", programs.env}}) {
        if (path.empty()) {
            const std::string problem = std::string("no ") + program + " in the system folders";
            return Refusal{problem,
                           problem + ": install polkit's pkexec, or start the runner as root"};
        }
    }
    // A damaged payload would be refused as root; the user is not asked for a password first.
    if (const auto damage = sw::find_payload_damage(payload_path))
        return Refusal{"damaged payload: " + *damage,
                       "the runner file is damaged (" + *damage + "): download it again"};
    return std::nullopt;
}

}  // namespace

std::string GetUserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

std::string GetExePath() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    return length < 0 ? "" : std::string(buffer, static_cast<std::size_t>(length));
}

std::string FindSystemProgram(const std::string& name, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        const std::string path = folder + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

std::string BuildRelaunchCommand(const RelaunchPrograms& programs, const std::string& exe_path,
                                 const std::vector<std::string>& arguments,
                                 const std::string& report_path) {
    // Every word is quoted so that the elevated runner receives the caller's arguments unchanged;
    // the display values are expanded by the shell, inside double quotes so a blank does not split
    // them. The programs' paths come from the fixed system folders.
    std::ostringstream command;
    command << programs.pkexec << " --user root " << programs.env
            << " DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" ";
    if (!report_path.empty())
        command << REPORT_CHANNEL_VARIABLE << '=' << Helper::QuoteForShell(report_path) << ' ';
    command << Helper::QuoteForShell(exe_path) << ' ';
    for (const auto& argument : arguments) command << Helper::QuoteForShell(argument) << ' ';
    return command.str();
}

void Run(const RelaunchPrograms& programs, const std::string& exe_path,
         const std::vector<std::string>& arguments,
         const std::vector<std::string>& program_folders) {
    const pid_t child = fork();
    if (child == -1) {
        Trace("Run: Fork failed");
        return;
    }
    if (child != 0) return;

    // A caller that ignores SIGCHLD would leave system() unable to wait for its shell: it would
    // report -1, a refusal, for a relaunch that went ahead.
    signal(SIGCHLD, SIG_DFL);
    OutliveHangupAndTerminate();
    Trace("Fork for pkexec");
    Trace("Runner: ", exe_path);
    // Root starts this child's executable, which stays the file that the user started while the
    // child waits, even when its name is removed or taken by another user's program meanwhile.
    ReportPipe report;
    const std::string command = BuildRelaunchCommand(programs, ExecutableOfProcess(getpid()),
                                                     arguments, report.WriterPath());
    Trace("Re run runner: cmd: ", command);
    const int status = std::system(command.c_str());
    if (status != 0) {
        Trace("RunRunner: User cancelled elevation, not start");
        const std::string root_report = report.TakeReport();
        const std::string text = DescribeRelaunchEnd(status, root_report);
        // The root runner has said its own on standard error already.
        if (root_report.empty() && !text.empty()) ReportProblem(text);
        if (!text.empty() && OnDesktopWithoutTerminal()) NotifyDesktop(text, program_folders);
        _exit(1);
    }
    Trace("RunRunner: User allowed elevation, starting as root");
    _exit(0);
}

int RunUserMode(const CmdParser& parser, const std::vector<std::string>& program_folders,
                const std::string& payload_path) {
    const std::string user = GetUserName();
    Trace("Current user: ", user);

    std::vector<std::string> arguments = {"-user", user, "-pid", std::to_string(getpid())};
    for (auto& token : parser.Options()) arguments.push_back(std::move(token));
    const std::string exe_path = GetExePath();
    const RelaunchPrograms programs = {FindSystemProgram("pkexec", program_folders),
                                       FindSystemProgram("env", program_folders)};
    if (const auto refusal = FindRefusal(exe_path, programs, payload_path)) {
        Trace("Relaunch refused: ", refusal->trace);
        TellUser(sw::quote_name(refusal->advice), program_folders);
    } else {
        Run(programs, exe_path, arguments, program_folders);
    }

    Trace("Exit runner");
    return 0;
}

// The runtime library probe in a process of the runner's own, so that root mode unpacks while the
// probe's shell commands run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "runner/process/process.h"
#include "runner/runner.h"
#include "sw/file_access.h"

namespace Helper = vird::plugin::web::runner::Helper;

namespace {

// What the probe's process sends back: "L" and the level, or "E" and why the probe failed.
constexpr char kLevel = 'L';
constexpr char kFailure = 'E';

// Everything that can be read from `fd` until its writers are gone.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

[[noreturn]] void RunProbe(int trace, int result) {
    // Its trace lines go to the runner, which writes them in their place among its own.
    dup2(trace, STDOUT_FILENO);
    close(trace);
    std::string answer;
    try {
        answer = kLevel + std::to_string(Helper::GetVersionLibSTD());
    } catch (const std::exception& error) {
        answer = kFailure + std::string(error.what());
    }
    std::cout.flush();
    sw::detail::write_all(result, answer.data(), answer.size());
    _exit(0);
}

}  // namespace

BackgroundProbe::BackgroundProbe() {
    int trace[2], result[2];
    if (pipe2(trace, O_CLOEXEC) != 0) return;
    if (pipe2(result, O_CLOEXEC) != 0) {
        close(trace[0]);
        close(trace[1]);
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        close(trace[0]);
        close(result[0]);
        // Ended by the signals that end a run, without the runner's clean-up of its own files.
        for (const int signal_number : ENDING_SIGNALS) signal(signal_number, SIG_DFL);
        RunProbe(trace[1], result[1]);
    }
    close(trace[1]);
    close(result[1]);
    if (child_ == -1) {
        close(trace[0]);
        close(result[0]);
        return;
    }
    trace_ = trace[0];
    result_ = result[0];
}

BackgroundProbe::~BackgroundProbe() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    close(trace_);
    close(result_);
    while (waitpid(child_, nullptr, 0) == -1 && errno == EINTR) {
    }
}

int BackgroundProbe::Level() {
    // Without a process of its own (no descriptor or process to spare), the probe runs now.
    if (child_ <= 0) return Helper::GetVersionLibSTD();
    const std::string lines = ReadAll(trace_);
    std::cout << lines << std::flush;
    const std::string answer = ReadAll(result_);
    close(trace_);
    close(result_);
    while (waitpid(child_, nullptr, 0) == -1 && errno == EINTR) {
    }
    child_ = -1;
    if (answer.empty() || (answer.front() != kLevel && answer.front() != kFailure))
        throw std::runtime_error("the probe ended without an answer");
    if (answer.front() == kFailure) throw std::runtime_error(answer.substr(1));
    return std::stoi(answer.substr(1));
}

// The installer packaged by the end-to-end tests. It records how the runner started it, byte for
// byte, in a folder of its own that the test reads:
//   ids   "uid euid gid egid" and a newline
//   exe   the path of the file that was started (the target of /proc/self/exe)
//   argv  every argument, argument 0 first, each ended by a zero byte
//   env   every environment entry, each ended by a zero byte
//   umask   the file mode creation mask, three octal digits, and a newline
//   sigxfsz "default" or "ignored": what the file-size limit signal does, and a newline
//   signals the lines "SigBlk:" and "SigIgn:" of /proc/self/status: blocked and ignored signals
// The folder, /run/e2e/reports/<pid>, appears whole by a rename, so a test that sees it can read
// it. It writes nothing to its standard output or error: the tests read the runner's there.
//
// To stand for an installation that takes a while, the first installer that finds the file
// /run/e2e/hold takes it (renames it to /run/e2e/held.<pid>) and keeps running until the test
// removes that file; later installers find no hold and end at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <string>

extern char** environ;

namespace {

const std::string kE2eDir = "/run/e2e";
// A held installer ends by itself after this many tenths of a second, so that none outlives a
// failed test for long even outside the sandbox.
constexpr int kHoldTenths = 1200;

bool WriteZeroEnded(const std::string& path, char* const* items, int count) {
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < count; ++i)
        file.write(items[i], static_cast<std::streamsize>(std::strlen(items[i]) + 1));
    return static_cast<bool>(file.flush());
}

int CountEntries(char* const* items) {
    int count = 0;
    while (items[count] != nullptr) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string report = kE2eDir + "/reports/" + std::to_string(getpid());
    const std::string partial = report + ".partial";
    if (mkdir(partial.c_str(), 0755) != 0) return 1;
    {
        std::ofstream ids(partial + "/ids");
        ids << getuid() << ' ' << geteuid() << ' ' << getgid() << ' ' << getegid() << '\n';
        if (!ids.flush()) return 1;
    }
    {
        char exe[4096];
        const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
        if (length < 0) return 1;
        std::ofstream file(partial + "/exe", std::ios::binary);
        file.write(exe, length);
        if (!file.flush()) return 1;
    }
    if (!WriteZeroEnded(partial + "/argv", argv, argc)) return 1;
    if (!WriteZeroEnded(partial + "/env", environ, CountEntries(environ))) return 1;
    {
        const mode_t mask = umask(0);
        umask(mask);
        std::ofstream file(partial + "/umask");
        file << std::oct << std::setw(3) << std::setfill('0') << mask << '\n';
        if (!file.flush()) return 1;
    }
    {
        struct sigaction action {};
        if (sigaction(SIGXFSZ, nullptr, &action) != 0) return 1;
        std::ofstream file(partial + "/sigxfsz");
        file << (action.sa_handler == SIG_IGN ? "ignored" : "default") << '\n';
        if (!file.flush()) return 1;
    }
    {
        std::ifstream status("/proc/self/status");
        std::ofstream file(partial + "/signals");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
                file << line << '\n';
        if (!file.flush()) return 1;
    }
    if (std::rename(partial.c_str(), report.c_str()) != 0) return 1;

    const std::string held = kE2eDir + "/held." + std::to_string(getpid());
    if (std::rename((kE2eDir + "/hold").c_str(), held.c_str()) == 0) {
        for (int i = 0; i < kHoldTenths && access(held.c_str(), F_OK) == 0; ++i) usleep(100000);
    }
    return 0;
}

#include "runner/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runner/runner.h"
#include "sw/file_access.h"

namespace {

// The write end of the channel to the user's side, in root mode; -1 without one.
int report_channel = -1;

constexpr char kReportPrefix[] = "VirdPlugin: ";
// The most of a report that the user's side takes: one line, a few hundred bytes.
constexpr std::size_t kReportLimit = 4096;
// What a notification is titled.
constexpr char kNotificationTitle[] = "Installation failed";

// True for "/proc/<pid>/fd/<n>", with `pid` set to its pid; false for any other text.
bool ParseProcessDescriptor(const std::string& path, std::string& pid) {
    const std::string prefix = "/proc/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    const std::size_t digits_end = path.find_first_not_of("0123456789", prefix.size());
    if (digits_end == prefix.size() || digits_end == std::string::npos) return false;
    const std::string rest = path.substr(digits_end);
    if (rest.compare(0, 4, "/fd/") != 0 || rest.size() == 4 ||
        rest.find_first_not_of("0123456789", 4) != std::string::npos)
        return false;
    pid = path.substr(prefix.size(), digits_end - prefix.size());
    return true;
}

bool SameFile(const std::string& first, const std::string& second) {
    struct stat a, b;
    return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Starts `argv` and waits for it; true when it ended with status 0.
bool RunProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == -1) return false;
    if (child == 0) {
        // Its own output is of no use to the person, who reads the notification.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) == -1) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void ReportProblem(const std::string& text) {
    const std::string line = kReportPrefix + text + "\n";
    sw::detail::write_all(STDERR_FILENO, line.data(), line.size());
    if (report_channel >= 0) sw::detail::write_all(report_channel, line.data(), line.size());
}

void OpenReportChannel() {
    const char* value = std::getenv(REPORT_CHANNEL_VARIABLE);
    if (value == nullptr) return;
    const std::string path = value;
    unsetenv(REPORT_CHANNEL_VARIABLE);
    std::string pid;
    // Only a descriptor of a process that runs this runner file: the child that relaunched it.
    if (!ParseProcessDescriptor(path, pid) || !SameFile("/proc/" + pid + "/exe", "/proc/self/exe"))
        return;
    // Never blocks root mode, whatever stands at the other end.
    const int channel = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (channel < 0) return;
    struct stat info;
    if (fstat(channel, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        close(channel);
        return;
    }
    report_channel = channel;
}

void CloseReportChannel() {
    if (report_channel >= 0) close(report_channel);
    report_channel = -1;
}

ReportPipe::ReportPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    reader_ = ends[0];
    writer_ = ends[1];
}

ReportPipe::~ReportPipe() {
    if (reader_ >= 0) close(reader_);
    if (writer_ >= 0) close(writer_);
}

std::string ReportPipe::WriterPath() const {
    if (writer_ < 0) return "";
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(writer_);
}

std::string ReportPipe::TakeReport() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
    std::string report;
    char buffer[512];
    while (reader_ >= 0 && report.size() < kReportLimit) {
        const ssize_t got = read(reader_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    // The first line, without the prefix that standard error shows.
    report = report.substr(0, report.find('\n'));
    if (report.compare(0, sizeof kReportPrefix - 1, kReportPrefix) == 0)
        report.erase(0, sizeof kReportPrefix - 1);
    return report;
}

bool OnDesktopWithoutTerminal() {
    if (isatty(STDERR_FILENO)) return false;
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

bool NotifyDesktop(const std::string& plain_text, const std::vector<std::string>& folders) {
    // Notification servers may read the body as markup, where "&" and "<" start a tag or an
    // entity: a path holding them would show wrong, or not at all.
    std::string text;
    for (const char character : plain_text) {
        if (character == '&')
            text += "&amp;";
        else if (character == '<')
            text += "&lt;";
        else if (character == '>')
            text += "&gt;";
        else
            text += character;
    }
    if (const std::string notify_send = FindSystemProgram("notify-send", folders);
        !notify_send.empty() &&
        RunProgram({notify_send, "--app-name=VirdPlugin", "--urgency=critical",
                    "--icon=dialog-error", kNotificationTitle, text}))
        return true;
    const std::string gdbus = FindSystemProgram("gdbus", folders);
    if (gdbus.empty()) return false;
    // A GVariant string literal: the text quoted, its quotes and backslashes escaped.
    std::string body = "'";
    for (const char character : text) {
        if (character == '\'' || character == '\\') body += '\\';
        body += character;
    }
    body += "'";
    return RunProgram({gdbus, "call", "--session", "--timeout", "10", "--dest",
                       "org.freedesktop.Notifications", "--object-path",
                       "/org/freedesktop/Notifications", "--method",
                       "org.freedesktop.Notifications.Notify", "VirdPlugin", "0", "dialog-error",
                       kNotificationTitle, body, "[]", "{'urgency': <byte 2>}", "-1"});
}

#pragma once

// What the runner tells the person who started it when something fails: one line on standard
// error, and on a desktop without a terminal a notification. Root mode's line also reaches the
// user-mode child through a pipe of that child's (see docs/running.md, "When something fails").

#include <sys/types.h>

#include <string>
#include <vector>

// The environment entry through which the relaunch names the write end of the user-mode child's
// pipe, as /proc/<pid>/fd/<n>.
inline constexpr char REPORT_CHANNEL_VARIABLE[] = "VIRDPLUGIN_REPORT";

// Writes "VirdPlugin: TEXT" on standard error, and in root mode to the user's side when the
// relaunch gave it a channel.
void ReportProblem(const std::string& text);

// Root mode: takes the channel that the relaunch named in the environment, when it is the pipe of
// a process that runs this very runner file, and takes the entry out of the environment so that
// the installer never sees it.
void OpenReportChannel();

// Closes the channel, in the process that waits for the installer: the user-mode child reads
// until every writer has closed it.
void CloseReportChannel();

// User mode: the pipe through which the root runner's line comes back.
class ReportPipe {
  public:
    ReportPipe();
    ~ReportPipe();
    ReportPipe(const ReportPipe&) = delete;
    ReportPipe& operator=(const ReportPipe&) = delete;

    // "/proc/<pid>/fd/<n>" of the write end in this process, or an empty string without a pipe.
    std::string WriterPath() const;
    // Closes this process's write end and reads what the root runner wrote, up to its end.
    std::string TakeReport();

  private:
    int reader_ = -1;
    int writer_ = -1;
};

// True when standard error is no terminal and a desktop session is there to show a notification.
bool OnDesktopWithoutTerminal();

// Shows `text` as a desktop notification through notify-send, else gdbus, found in `folders`;
// run as the calling user. False when neither could be started.
bool NotifyDesktop(const std::string& text, const std::vector<std::string>& folders);

#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sw/file_access.h"

class CmdParser;

// Where root mode unpacks the payload, and the mode that it gives that directory: root alone
// writes there. The second place serves when the first cannot (see ChooseWorkDir).
inline const std::string WORK_DIR = "/tmp/VirdPlugin.Installer";
inline const std::string FALLBACK_WORK_DIR = "/run/VirdPlugin.Installer";
inline const std::vector<std::string> WORK_DIR_CANDIDATES = {WORK_DIR, FALLBACK_WORK_DIR};
inline constexpr mode_t WORK_DIR_MODE = 0755;

// The signals by which a user or the system ends a run (Ctrl-C, kill, a closed terminal, a cut
// pipe on the trace): root mode removes its temporary files first.
inline constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The file whose lock one run holds from before it prepares the work directory until its
// installer has ended. In a folder of root's, for root alone.
inline const std::string RUN_LOCK_PATH = "/run/VirdPlugin.Installer.lock";

// A prepared work directory: its path, for messages, and the descriptor through which root mode
// writes into it, so that it never resolves the path again.
class WorkDir {
  public:
    WorkDir() = default;
    // Takes over `listing`, the open directory at `path`.
    WorkDir(std::string path, DIR* listing) : path_(std::move(path)), listing_(listing, closedir) {}

    const std::string& path() const { return path_; }
    int fd() const { return listing_ ? dirfd(listing_.get()) : -1; }
    explicit operator bool() const { return static_cast<bool>(listing_); }

  private:
    std::string path_;
    std::unique_ptr<DIR, int (*)(DIR*)> listing_{nullptr, closedir};
};

// The login name of the effective user, or an empty string when it has no password entry.
std::string GetUserName();

// The target of /proc/self/exe, or an empty string when it cannot be read.
std::string GetExePath();

// True when `path` is a directory (symbolic links are followed).
bool IsDirExist(const std::string& path);

// The system folders in which user mode looks for pkexec and env, in this order. Never the
// caller's PATH: a folder of another user's there, ".", or an empty entry, would choose the
// programs, and the env that pkexec starts runs as root.
inline const std::vector<std::string> SYSTEM_PROGRAM_FOLDERS = {"/usr/bin", "/bin"};

// The path of the executable regular file `name` in the first of `folders` that holds one, or an
// empty string.
std::string FindSystemProgram(const std::string& name,
                              const std::vector<std::string>& folders = SYSTEM_PROGRAM_FOLDERS);

// The programs of the relaunch, by absolute path.
struct RelaunchPrograms {
    std::string pkexec;
    std::string env;
};

// The shell command that relaunches `exe_path` as root through `programs` with `arguments` and
// the caller's display. `exe_path` holds no "=", which env would take for an assignment: the
// relaunch names /proc/<pid>/exe.
// With `report_path`, the root runner finds there the channel on which it tells the user's side
// why it failed (runner/report.h).
std::string BuildRelaunchCommand(const RelaunchPrograms& programs, const std::string& exe_path,
                                 const std::vector<std::string>& arguments,
                                 const std::string& report_path = "");

// Starts a root copy of the runner through pkexec in a forked child and returns at once; the child
// waits for pkexec. Root starts the child's own executable (/proc/<pid>/exe), so the file that
// the user started runs whatever happens to its name at `exe_path` meanwhile.
// When the relaunch fails on a desktop without a terminal, the child tells the person through a
// notification program found in `program_folders`.
void Run(const RelaunchPrograms& programs, const std::string& exe_path,
         const std::vector<std::string>& arguments,
         const std::vector<std::string>& program_folders = SYSTEM_PROGRAM_FOLDERS);

// Takes the run lock at `lock_path`, after a trace line that says so when another run holds it
// and this one waits. An invalid descriptor, after its trace line, when the lock cannot be had.
sw::detail::unique_fd LockRuns(const std::string& lock_path = RUN_LOCK_PATH);

// Makes the work directory at `path` ready for root: creates it when missing, refuses a symbolic
// link, a non-directory or another user's directory, and makes root's own writable by root
// alone: mode 0755, no access control list, no entry of another user's left inside (an earlier
// runner made it group-writable), and no temporary file of an earlier run that was killed. For
// a run that holds the run lock. An empty string when it is ready, else the trace line that says
// why not.
// With `prepared`, the directory is handed over there when it is ready.
std::string PrepareWorkDir(const std::string& path, WorkDir* prepared = nullptr);

// The work directory that root mode unpacks into, or, when none of the candidates serves, none
// and what to tell the person.
struct WorkDirChoice {
    WorkDir dir;
    std::string problem;
};

// The first of `candidates` that can serve, prepared (PrepareWorkDir): its file system allows
// programs to run, can be written and has `needed` bytes free, and it is no other user's. Traces
// why each one before it could not serve, and which one serves. For a run that holds the run lock.
WorkDirChoice ChooseWorkDir(std::uint64_t needed,
                            const std::vector<std::string>& candidates = WORK_DIR_CANDIDATES);

// Removes the runtime library that an earlier run left in `work_dir` (on this system before its
// upgrade, or from an older payload): the installer would load it in place of the system's own.
// False, after its trace line, when it cannot be removed.
bool RemoveStaleRuntimeLibrary(const WorkDir& work_dir);

// The system's libstdc++ level (Helper::GetVersionLibSTD), asked for by a process of the
// runner's own from its start, so that root mode unpacks meanwhile.
class BackgroundProbe {
  public:
    // Starts the probe's process; without one (no descriptor or process to spare) the probe runs
    // in Level().
    BackgroundProbe();
    // Ends a probe whose level was not asked for.
    ~BackgroundProbe();
    BackgroundProbe(const BackgroundProbe&) = delete;
    BackgroundProbe& operator=(const BackgroundProbe&) = delete;

    // The level, once the probe has ended; its trace lines are written first, as though it ran
    // now. Throws as Helper::GetVersionLibSTD does, and when the probe's process gave no answer.
    int Level();

  private:
    pid_t child_ = -1;
    // The probe's standard output, where its trace lines come, and its answer.
    int trace_ = -1;
    int result_ = -1;
};

// What happens once the installer has ended.
struct AfterInstaller {
    // The work directory, open, and the names there of the files that the run unpacked, removed
    // once the installer has ended; none when the payload keeps them.
    int directory = -1;
    std::vector<std::string> files_to_remove;
    // Whether this process waits for the installer and ends with its status.
    bool wait = false;
};

// Starts the installer open at `installer` (a descriptor of the file itself, so that no other
// file put at its name meanwhile is started), with argument 0 `name` followed by `tokens`, and
// every signal at its default action. A process of the runner's own starts it and waits for it,
// holding the run lock (inherited) until it has ended; this one does not wait unless asked. A
// script whose interpreter others could change is not started. 0 when the installer started, 1 when
// it was refused or fork or the start failed; with `after.wait`, the installer's exit status, or
// 128 plus the number of the signal that ended it. Once the installer has ended, the files of
// `after.files_to_remove` are removed, before the lock is given up.
int StartInstaller(int installer, const std::string& name, const std::vector<std::string>& tokens,
                   const AfterInstaller& after = {});

// The runner started by an ordinary user: relaunch as root, through pkexec and env found in
// `program_folders`, unless the executable at `payload_path` is not a runner (the dynamic loader
// that started it) or its payload is damaged (its digest does not match). Always 0.
int RunUserMode(const CmdParser& parser,
                const std::vector<std::string>& program_folders = SYSTEM_PROGRAM_FOLDERS,
                const std::string& payload_path = "/proc/self/exe");

// The runner started as root: one run at a time, unpack the payload of the executable at
// `image_path` and start the installer. 0 once the installer started, 1 on any failure before.
int RunRootMode(const CmdParser& parser, const std::string& image_path = "/proc/self/exe");

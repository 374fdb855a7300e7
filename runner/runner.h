#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CmdParser;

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
// the caller's display. A path that holds "=" is started through a shell, since `env` would take
// it for an assignment.
std::string BuildRelaunchCommand(const RelaunchPrograms& programs, const std::string& exe_path,
                                 const std::vector<std::string>& arguments);

// Starts a root copy of the runner at `exe_path` through pkexec in a forked child and returns
// at once; the child waits for pkexec.
void Run(const RelaunchPrograms& programs, const std::string& exe_path,
         const std::vector<std::string>& arguments);

// Makes the work directory at `path` ready for root: creates it when missing, refuses a symbolic
// link, a non-directory or another user's directory, and makes root's own writable by root
// alone: mode 0755, no access control list, no entry of another user's left inside (an earlier
// runner made it group-writable). An empty string when it is ready, else the trace line that
// says why not.
std::string PrepareWorkDir(const std::string& path);

// True when the member key names a file inside the work directory: "VirdPlugin.Installer/" then
// parts that are neither empty, "." nor "..".
bool IsKeyInsideWorkDir(const std::string& key);

// Forks and starts the installer open at `installer` (a descriptor of the file itself, so that
// no other file put at its name meanwhile is started), with argument 0 `name` followed by
// `tokens`, without waiting for it. 0 when the installer started, 1 when fork or the start
// failed.
int StartInstaller(int installer, const std::string& name, const std::vector<std::string>& tokens);

// The runner started by an ordinary user: relaunch as root, through pkexec and env found in
// `program_folders`, unless the payload of the executable at `payload_path` is damaged (its
// digest does not match). Always 0.
int RunUserMode(const CmdParser& parser,
                const std::vector<std::string>& program_folders = SYSTEM_PROGRAM_FOLDERS,
                const std::string& payload_path = "/proc/self/exe");

// The runner started as root: unpack the payload of the executable at `image_path` and start
// the installer. 0 once the installer started, 1 on any failure before.
int RunRootMode(const CmdParser& parser, const std::string& image_path = "/proc/self/exe");

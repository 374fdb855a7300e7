#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class CmdParser;

// The login name of the effective user, or an empty string when it has no password entry.
std::string GetUserName();

// The target of /proc/self/exe, or an empty string when it cannot be read.
std::string GetExePath();

// True when `path` is a directory (symbolic links are followed).
bool IsDirExist(const std::string& path);

// Starts a root copy of the runner at `exe_path` through pkexec in a forked child and returns
// at once; the child waits for pkexec.
void Run(const std::string& exe_path, const std::vector<std::string>& arguments);

// The shell command that relaunches `exe_path` as root with `arguments` and the caller's display.
// A path that holds "=" is started through a shell, since `env` would take it for an assignment.
std::string BuildRelaunchCommand(const std::string& exe_path,
                                 const std::vector<std::string>& arguments);

// True when a user other than `caller` and root may belong to the group `group_id`: one listed
// as its member, or one whose primary group it is. True as well when the group has no entry.
bool GroupHasOtherMembers(gid_t group_id, uid_t caller);

// Why user mode must not relaunch the runner at `exe_path` as root for `caller`, as "<path>
// <reason>", or an empty string when it may: the relaunch goes by path, so a user other than the
// caller and root who can change the file, or a folder on its path, could put their own program
// there while the password dialog is open. An entry is safe when it is owned by the caller or
// root and no one else can write it; a sticky folder that others can write is safe too, since
// the entry below it is the caller's or root's. `group_has_other_members` tells whether a group
// holds such another user (GroupHasOtherMembers on the real system).
std::string FindRelaunchProblem(const std::string& exe_path, uid_t caller,
                                const std::function<bool(gid_t)>& group_has_other_members);

// Why root must not use the work directory at `path`, or an empty string when it is safe: a real
// directory (not a symbolic link), owned by root, writable by no one else.
std::string FindWorkDirProblem(const std::string& path);

// True when the member key names a file inside the work directory: "VirdPlugin.Installer/" then
// parts that are neither empty, "." nor "..".
bool IsKeyInsideWorkDir(const std::string& key);

// Forks and starts the installer at `path` with argument 0 `name` followed by `tokens`, without
// waiting for it. 0 when the installer started, 1 when fork or execv failed.
int StartInstaller(const std::string& path, const std::string& name,
                   const std::vector<std::string>& tokens);

// The runner started by an ordinary user: relaunch as root. Always 0.
int RunUserMode(const CmdParser& parser);

// The runner started as root: unpack the payload of the executable at `image_path` and start
// the installer. 0 once the installer's start was attempted, 1 on any failure before.
int RunRootMode(const CmdParser& parser, const std::string& image_path = "/proc/self/exe");

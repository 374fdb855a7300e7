#include "runner/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <string_view>

#include "runner/options/cmd_parser.h"
#include "runner/options/program_options.h"
#include "runner/process/process.h"
#include "sw/resource_section.h"

using vird::plugin::web::runner::Trace;
namespace Helper = vird::plugin::web::runner::Helper;

namespace {

const std::string kWorkDir = "/tmp/VirdPlugin.Installer";
const std::string kWorkDirKeyPrefix = "VirdPlugin.Installer/";
// The runtime library as the installer's loader finds it beside the installer.
const std::string kRuntimeLibraryPath = kWorkDir + "/libstdc++.so.6";
// Patch level of libstdc++.so.6.0.N from which the system's own runtime serves the installer.
constexpr int kNewEnoughRuntimeLevel = 30;
// Root mode's modes are fixed: the umask that the user hands through pkexec changes none of them.
// The process keeps that umask, so the installer gets it as any program that pkexec starts does.
constexpr mode_t kWorkDirMode = 0775;
constexpr mode_t kInstallerMode = 0555;
constexpr mode_t kRuntimeLibraryMode = 0644;

bool IsRuntimeLibraryKey(const std::string& key) {
    return key.find("libstdc") != std::string::npos;
}

// mkdir with exactly `mode`, whatever the umask.
int MakeDirectoryWithMode(const std::string& path, mode_t mode) {
    const mode_t previous = umask(0);
    const int result = mkdir(path.c_str(), mode);
    umask(previous);
    return result;
}

// Ignores a signal for the scope, then restores what the process had, so that the installer
// starts with the disposition that the caller handed over.
class ScopedIgnoredSignal {
  public:
    explicit ScopedIgnoredSignal(int signal_number) : signal_number_(signal_number) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(signal_number_, &ignore, &previous_);
    }
    ~ScopedIgnoredSignal() { sigaction(signal_number_, &previous_, nullptr); }
    ScopedIgnoredSignal(const ScopedIgnoredSignal&) = delete;
    ScopedIgnoredSignal& operator=(const ScopedIgnoredSignal&) = delete;

  private:
    int signal_number_;
    struct sigaction previous_ {};
};

using Reader = sw::payload_reader;

// Unpacks every wanted member of `reader` into the work directory, the runtime library only when
// the system's own is not new enough. The last installer unpacked gives `startup_path` and
// `startup_name`. False, after its trace line, when a member cannot be unpacked.
bool ExtractMembers(const Reader& reader, bool system_runtime_new_enough, std::string& startup_path,
                    std::string& startup_name) {
    // A file-size limit that the user handed through pkexec would kill the runner in the middle
    // of a copy; ignored, the copy fails with EFBIG and is cleaned up like any other failure.
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    const auto blobs = reader.blobs();
    for (const auto& entry : blobs) {
        const std::string& key = entry.first;
        if (IsRuntimeLibraryKey(key) && system_runtime_new_enough) continue;
        const auto blob = reader[key];
        if (blob.path() != key) {
            Trace("Weired bug in resource lib");
            return false;
        }
        const std::string destination = "/tmp/" + key;
        // Each file has its final mode from the moment it has its name: a run going on at the
        // same time may start an installer that it did not write itself.
        const mode_t mode = IsRuntimeLibraryKey(key) ? kRuntimeLibraryMode : kInstallerMode;
        if (!IsKeyInsideWorkDir(key) || !reader.extract(key, destination, mode)) {
            Trace("Error extracting resource: ", destination);
            return false;
        }
        if (IsRuntimeLibraryKey(key)) continue;
        startup_path = destination;
        startup_name = Helper::Split(key, '/').back();
        if (chmod(destination.c_str(), kInstallerMode) != 0) {
            Trace("Set permission failed: ", errno);
            return false;
        }
    }
    return true;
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

bool IsDirExist(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string BuildRelaunchCommand(const std::string& exe_path,
                                 const std::vector<std::string>& arguments) {
    // Every word is quoted so that the elevated runner receives the caller's arguments unchanged;
    // the display values are expanded by the shell, inside double quotes so a blank does not split
    // them.
    std::ostringstream command;
    command << "pkexec --user root env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" ";
    // env takes every word that holds "=" for one more assignment, so such a path is handed to a
    // shell that starts it from its $0.
    if (exe_path.find('=') != std::string::npos) command << "/bin/sh -c 'exec \"$0\" \"$@\"' ";
    command << Helper::QuoteForShell(exe_path) << ' ';
    for (const auto& argument : arguments) command << Helper::QuoteForShell(argument) << ' ';
    return command.str();
}

void Run(const std::string& exe_path, const std::vector<std::string>& arguments) {
    const pid_t child = fork();
    if (child == -1) {
        Trace("Run: Fork failed");
        return;
    }
    if (child != 0) return;

    Trace("Fork for pkexec");
    const std::string command = BuildRelaunchCommand(exe_path, arguments);
    Trace("Re run runner: cmd: ", command);
    if (std::system(command.c_str()) != 0) {
        Trace("RunRunner: User cancelled elevation, not start");
        _exit(1);
    }
    Trace("RunRunner: User allowed elevation, starting as root");
    _exit(0);
}

bool GroupHasOtherMembers(gid_t group_id, uid_t caller) {
    const auto is_other = [caller](uid_t user) { return user != caller && user != 0; };
    const group* entry = getgrgid(group_id);
    if (entry == nullptr) return true;
    for (char* const* member = entry->gr_mem; *member != nullptr; ++member) {
        const passwd* user = getpwnam(*member);
        if (user == nullptr || is_other(user->pw_uid)) return true;
    }
    bool found = false;
    setpwent();
    while (const passwd* user = getpwent()) {
        if (user->pw_gid == group_id && is_other(user->pw_uid)) {
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

namespace {

// Why others than `caller` and root can change the entry at `path`, or an empty string.
std::string FindEntryChangeableByOthers(const std::string& path, uid_t caller,
                                        const std::function<bool(gid_t)>& group_has_other_members) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return "cannot be examined";
    // /proc/self/exe names the file without links; a link there now was put there since.
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (info.st_uid != caller && info.st_uid != 0) return "is owned by another user";
    // With an access control list the group bits are the most that any named user or group gets.
    const bool group_may_write =
        (info.st_mode & S_IWGRP) != 0 &&
        (group_has_other_members(info.st_gid) ||
         lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0);
    const bool others_may_write = (info.st_mode & S_IWOTH) != 0 || group_may_write;
    // In a sticky folder only an entry's owner (or the folder's) can rename or remove it.
    const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if (others_may_write && !sticky_folder) return "is writable by other users";
    return "";
}

}  // namespace

std::string FindRelaunchProblem(const std::string& exe_path, uid_t caller,
                                const std::function<bool(gid_t)>& group_has_other_members) {
    if (exe_path.empty() || exe_path.front() != '/') return "the runner's path is unknown";
    std::string path = exe_path;
    while (true) {
        const std::string problem =
            FindEntryChangeableByOthers(path, caller, group_has_other_members);
        if (!problem.empty()) return path + " " + problem;
        if (path == "/") return "";
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

int RunUserMode(const CmdParser& parser) {
    const std::string user = GetUserName();
    Trace("Current user: ", user);

    std::vector<std::string> arguments = {"-user", user, "-pid", std::to_string(getpid())};
    for (auto& token : parser.Options()) arguments.push_back(std::move(token));
    const std::string exe_path = GetExePath();
    const uid_t caller = geteuid();
    const std::string problem = FindRelaunchProblem(
        exe_path, caller, [caller](gid_t group) { return GroupHasOtherMembers(group, caller); });
    if (problem.empty())
        Run(exe_path, arguments);
    else
        Trace("Relaunch refused: ", problem);

    Trace("Exit runner");
    return 0;
}

std::string FindWorkDirProblem(const std::string& path) {
    // The work directory lies in /tmp, where every local user can create entries. Root writes and
    // starts files there only when no one else can have placed or can change anything inside.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return "cannot be examined";
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    if (info.st_uid != 0) return "is not owned by root";
    if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0))
        return "is writable by other users";
    return "";
}

bool IsKeyInsideWorkDir(const std::string& key) {
    if (key.compare(0, kWorkDirKeyPrefix.size(), kWorkDirKeyPrefix) != 0) return false;
    std::size_t start = kWorkDirKeyPrefix.size();
    while (true) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string_view part(key.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == key.size()) return true;
        start = end + 1;
    }
}

int StartInstaller(const std::string& path, const std::string& name,
                   const std::vector<std::string>& tokens) {
    // The child reports a failed execv through this pipe; a successful execv closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        Trace("Fork failed");
        return 1;
    }
    const pid_t child = fork();
    if (child == -1) {
        close(report[0]);
        close(report[1]);
        Trace("Fork failed");
        return 1;
    }
    if (child == 0) {
        close(report[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(name.c_str()));
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            Trace("args ", i, ": ", tokens[i]);
            argv.push_back(const_cast<char*>(tokens[i].c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        const int exec_errno = errno;
        Trace("Execl failed");
        [[maybe_unused]] const ssize_t written = write(report[1], &exec_errno, sizeof exec_errno);
        _exit(1);
    }

    close(report[1]);
    int exec_errno = 0;
    ssize_t received;
    do {
        received = read(report[0], &exec_errno, sizeof exec_errno);
    } while (received == -1 && errno == EINTR);
    close(report[0]);
    return received == 0 ? 0 : 1;
}

int RunRootMode(const CmdParser& parser, const std::string& image_path) {
    Trace("App Version: ", vird::plugin::web::runner::APP_VERSION);
    if (parser.CmdOptionExists("-user")) Trace("Set user: ", parser.GetCmdOption("-user"));

    if (!IsDirExist(kWorkDir) && MakeDirectoryWithMode(kWorkDir, kWorkDirMode) != 0) {
        // A run started at the same time may have created the directory since the check; it is
        // then examined below like any existing one.
        const int mkdir_errno = errno;
        if (mkdir_errno != EEXIST || !IsDirExist(kWorkDir)) {
            Trace("Create dir failed: ", mkdir_errno);
            return 1;
        }
    }
    if (const std::string problem = FindWorkDirProblem(kWorkDir); !problem.empty()) {
        Trace("Work dir refused: ", kWorkDir, " ", problem);
        return 1;
    }

    int level = 0;
    try {
        level = Helper::GetVersionLibSTD();
    } catch (const std::exception& error) {
        Trace("Probe failed: ", error.what());
        return 1;
    }
    Trace("Version libstdc++: ", level);
    const bool system_runtime_new_enough = level >= kNewEnoughRuntimeLevel;
    if (system_runtime_new_enough) {
        // A runtime library that an earlier run unpacked (on this system before its upgrade, or
        // from an older payload) would be loaded by the installer in place of the system's own.
        // Looked up first: unlink fails on a read-only /tmp even when there is nothing to remove.
        struct stat info;
        if (lstat(kRuntimeLibraryPath.c_str(), &info) == 0) {
            if (unlink(kRuntimeLibraryPath.c_str()) != 0) {
                Trace("Remove stale runtime library failed: ", errno);
                return 1;
            }
            Trace("Removed stale runtime library: ", kRuntimeLibraryPath);
        }
    }

    Reader reader(image_path);
    if (!reader.valid()) {
        Trace("Resources failed to initialise!");
        return 1;
    }

    std::string startup_path;
    std::string startup_name;
    if (!ExtractMembers(reader, system_runtime_new_enough, startup_path, startup_name)) return 1;

    if (startup_path.empty() || startup_name.empty()) {
        Trace("Can't find startup resource");
        return 1;
    }
    return StartInstaller(startup_path, startup_name, parser.Options());
}

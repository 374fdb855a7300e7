#include "runner/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>

#include "runner/options/cmd_parser.h"
#include "runner/options/program_options.h"
#include "runner/process/process.h"
#include "runner/relaunch_policy.h"
#include "sw/resource_section.h"

using vird::plugin::web::runner::Trace;
namespace Helper = vird::plugin::web::runner::Helper;
using sw::detail::unique_fd;

namespace {

const std::string kWorkDir = "/tmp/VirdPlugin.Installer";
const std::string kWorkDirKeyPrefix = "VirdPlugin.Installer/";
// The runtime library as the installer's loader finds it beside the installer.
const std::string kRuntimeLibraryPath = kWorkDir + "/libstdc++.so.6";
// Patch level of libstdc++.so.6.0.N from which the system's own runtime serves the installer.
constexpr int kNewEnoughRuntimeLevel = 30;
// Root mode's modes are fixed: the umask that the user hands through pkexec changes none of them.
// The process keeps that umask, so the installer gets it as any program that pkexec starts does.
constexpr mode_t kWorkDirMode = 0755;
constexpr mode_t kInstallerMode = 0555;
constexpr mode_t kRuntimeLibraryMode = 0644;
// The extended attributes that hold a file's access control lists.
constexpr const char* kAccessControlLists[] = {"system.posix_acl_access",
                                               "system.posix_acl_default"};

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

// Why root must not use the entry `info` at the work directory's name, or an empty string.
std::string FindWorkDirProblem(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    if (info.st_uid != 0) return "is not owned by root";
    return "";
}

// Leaves the directory open at `dir` (its status `info`) writable by root alone: no access
// control list (a default one inherited from /tmp, or entries that grant named users or groups
// write) and mode 0755. Only what differs is changed, so a sound directory on a read-only /tmp
// passes. An empty string when done, else why not.
std::string RepairWorkDirMode(int dir, const struct stat& info) {
    for (const char* list : kAccessControlLists) {
        // A file system without access control lists has none to remove.
        if (fgetxattr(dir, list, nullptr, 0) >= 0 && fremovexattr(dir, list) != 0)
            return "Remove access control list failed: " + std::to_string(errno);
    }
    if ((info.st_mode & 07777) != kWorkDirMode && fchmod(dir, kWorkDirMode) != 0)
        return "Set permission failed: " + std::to_string(errno);
    return "";
}

// Removes the files that other users put into the directory open at `dir` while they could write
// there: the installer would load a library of theirs beside it. Another user's folder there is
// refused rather than emptied. Takes `dir` over and closes it. An empty string when done, else
// why not.
std::string RemoveOtherUsersEntries(int dir, const std::string& path) {
    DIR* const entries = fdopendir(dir);
    if (entries == nullptr) {
        close(dir);
        return "Work dir refused: " + path + " cannot be listed";
    }
    std::string problem;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // By path, not fstatat, which glibc gained as a function of its own only in 2.33: no one
        // but root can change the directory's entries any more.
        struct stat info;
        if (lstat((path + "/" + name).c_str(), &info) != 0 || info.st_uid == 0) continue;
        if (S_ISDIR(info.st_mode)) {
            problem = "Work dir refused: " + path + " holds a folder of another user: " + name;
            break;
        }
        if (unlinkat(dir, name.c_str(), 0) != 0) {
            problem = "Remove file of another user failed: " + std::to_string(errno);
            break;
        }
        Trace("Removed file of another user: ", path, "/", name);
    }
    closedir(entries);
    return problem;
}

// Removes a runtime library that an earlier run unpacked (on this system before its upgrade, or
// from an older payload): the installer would load it in place of the system's own. False, after
// its trace line, when it cannot be removed.
bool RemoveStaleRuntimeLibrary() {
    // Looked up first: unlink fails on a read-only /tmp even when there is nothing to remove.
    struct stat info;
    if (lstat(kRuntimeLibraryPath.c_str(), &info) != 0) return true;
    if (unlink(kRuntimeLibraryPath.c_str()) != 0) {
        Trace("Remove stale runtime library failed: ", errno);
        return false;
    }
    Trace("Removed stale runtime library: ", kRuntimeLibraryPath);
    return true;
}

using Reader = sw::payload_reader;

// The installer as unpacked: its file, held open, and its name.
struct UnpackedInstaller {
    unique_fd file;
    std::string name;
};

using MemberAction = sw::member_target::action;

// Where root mode puts the member `key`: the runtime library only when the system's own is not new
// enough, and only members inside the work directory, at "/tmp/" + key. Each file has its final
// mode from the moment it has its name: a run going on at the same time may start an installer
// that it did not write itself.
sw::member_target ChooseMemberTarget(const std::string& key, bool system_runtime_new_enough) {
    if (IsRuntimeLibraryKey(key) && system_runtime_new_enough) return {MemberAction::skip, "", 0};
    const std::string destination = "/tmp/" + key;
    if (!IsKeyInsideWorkDir(key)) return {MemberAction::refuse, destination, 0};
    return {MemberAction::write, destination,
            IsRuntimeLibraryKey(key) ? kRuntimeLibraryMode : kInstallerMode};
}

// Keeps the member `key`, unpacked and open at `file`, as the installer unless it is a runtime
// library; visited in key order, the last such member is the one started.
void KeepIfInstaller(UnpackedInstaller& installer, const std::string& key, unique_fd file) {
    if (IsRuntimeLibraryKey(key)) return;
    installer.file = std::move(file);
    installer.name = Helper::Split(key, '/').back();
}

// Unpacks every wanted member of a stored or plain payload (see ChooseMemberTarget) and returns
// the last installer unpacked (none when the archive holds only runtime libraries). Nothing,
// after its trace line, when a member cannot be unpacked.
std::optional<UnpackedInstaller> ExtractMembers(const Reader& reader,
                                                bool system_runtime_new_enough) {
    // A file-size limit that the user handed through pkexec would kill the runner in the middle
    // of a copy; ignored, the copy fails with EFBIG and is cleaned up like any other failure.
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    UnpackedInstaller installer;
    for (const auto& entry : reader.blobs()) {
        const std::string& key = entry.first;
        const sw::member_target target = ChooseMemberTarget(key, system_runtime_new_enough);
        if (target.what == MemberAction::skip) continue;
        if (reader[key].path() != key) {
            Trace("Weired bug in resource lib");
            return std::nullopt;
        }
        unique_fd written = target.what == MemberAction::write
                                ? reader.extract_and_open(key, target.destination, target.mode)
                                : unique_fd();
        if (!written) {
            Trace("Error extracting resource: ", target.destination);
            return std::nullopt;
        }
        KeepIfInstaller(installer, key, std::move(written));
    }
    return installer;
}

// Unpacks a compressed payload in one pass, as ExtractMembers does a stored one: the same members,
// destinations and modes, and the same installer. Nothing takes its name unless the whole payload
// was sound. Nothing, after its trace line, when the payload is damaged or a member cannot be
// unpacked.
std::optional<UnpackedInstaller> UnpackMembers(const Reader& reader,
                                               bool system_runtime_new_enough) {
    const ScopedIgnoredSignal file_size_limit(SIGXFSZ);
    sw::unpack_result unpacked = reader.unpack(
        [&](const std::string& key) { return ChooseMemberTarget(key, system_runtime_new_enough); });
    switch (unpacked.result) {
        case sw::unpack_result::outcome::done:
            break;
        case sw::unpack_result::outcome::damaged:
            Trace("Resources failed to initialise!");
            return std::nullopt;
        case sw::unpack_result::outcome::refused:
        case sw::unpack_result::outcome::write_failed:
            Trace("Error extracting resource: ", unpacked.failed_destination);
            return std::nullopt;
    }
    UnpackedInstaller installer;
    for (auto& [key, file] : unpacked.files) KeepIfInstaller(installer, key, std::move(file.file));
    return installer;
}

// True when the file open at `fd` starts with "#!": the kernel then hands the interpreter the
// file as /dev/fd/N, which it can open only while the descriptor is open.
bool IsScript(int fd) {
    char start[2];
    return sw::detail::read_exact(fd, 0, start, sizeof start) && start[0] == '#' && start[1] == '!';
}

// Why starting the file open at `fd` failed with `error`, for an administrator: the error's text,
// and for a refusal on a file system mounted noexec, which mount option to change.
std::string DescribeStartError(int error, int fd) {
    std::string reason = std::strerror(error);
    struct statvfs file_system;
    if (error == EACCES && fstatvfs(fd, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC))
        reason += ": the file system that holds " + kWorkDir + " is mounted noexec";
    return reason;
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
                                 const std::vector<std::string>& arguments) {
    // Every word is quoted so that the elevated runner receives the caller's arguments unchanged;
    // the display values are expanded by the shell, inside double quotes so a blank does not split
    // them. The programs' paths come from the fixed system folders.
    std::ostringstream command;
    command << programs.pkexec << " --user root " << programs.env
            << " DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" ";
    // env takes every word that holds "=" for one more assignment, so such a path is handed to a
    // shell that starts it from its $0.
    if (exe_path.find('=') != std::string::npos) command << "/bin/sh -c 'exec \"$0\" \"$@\"' ";
    command << Helper::QuoteForShell(exe_path) << ' ';
    for (const auto& argument : arguments) command << Helper::QuoteForShell(argument) << ' ';
    return command.str();
}

void Run(const RelaunchPrograms& programs, const std::string& exe_path,
         const std::vector<std::string>& arguments) {
    const pid_t child = fork();
    if (child == -1) {
        Trace("Run: Fork failed");
        return;
    }
    if (child != 0) return;

    // A caller that ignores SIGCHLD would leave system() unable to wait for its shell: it would
    // report -1, a refusal, for a relaunch that went ahead.
    signal(SIGCHLD, SIG_DFL);
    Trace("Fork for pkexec");
    const std::string command = BuildRelaunchCommand(programs, exe_path, arguments);
    Trace("Re run runner: cmd: ", command);
    if (std::system(command.c_str()) != 0) {
        Trace("RunRunner: User cancelled elevation, not start");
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
    const uid_t caller = geteuid();
    const RelaunchPrograms programs = {FindSystemProgram("pkexec", program_folders),
                                       FindSystemProgram("env", program_folders)};
    std::string problem = FindRelaunchProblem(
        exe_path, caller, [caller](gid_t group) { return GroupHasOtherMembers(group, caller); });
    // Never looked up through PATH instead: see SYSTEM_PROGRAM_FOLDERS.
    if (problem.empty() && programs.pkexec.empty()) problem = "no pkexec in the system folders";
    if (problem.empty() && programs.env.empty()) problem = "no env in the system folders";
    // A damaged payload would be refused as root; the user is not asked for a password first.
    if (problem.empty()) {
        if (const auto damage = sw::find_payload_damage(payload_path))
            problem = "damaged payload: " + *damage;
    }
    if (problem.empty())
        Run(programs, exe_path, arguments);
    else
        Trace("Relaunch refused: ", problem);

    Trace("Exit runner");
    return 0;
}

std::string PrepareWorkDir(const std::string& path) {
    // Created for root alone, whatever the umask; a default access control list that /tmp hands
    // down is limited by that mode, so it grants no one anything before it is removed below.
    if (!IsDirExist(path) && MakeDirectoryWithMode(path, 0700) != 0) {
        // A run started at the same time may have created the directory since the check; it is
        // then examined below like any existing one.
        const int mkdir_errno = errno;
        if (mkdir_errno != EEXIST || !IsDirExist(path))
            return "Create dir failed: " + std::to_string(mkdir_errno);
    }
    // The work directory lies in /tmp, where every local user can create entries. Root writes and
    // starts files there only in a directory of its own, which it examines and repairs through
    // one descriptor, so that nothing put at the name meanwhile is changed instead.
    struct stat named;
    if (lstat(path.c_str(), &named) != 0)
        return "Work dir refused: " + path + " cannot be examined";
    if (const std::string problem = FindWorkDirProblem(named); !problem.empty())
        return "Work dir refused: " + path + " " + problem;
    // A plain descriptor: the listing at the end takes it over (with few descriptors to spare, a
    // low limit that the caller handed over, a second one might not be had).
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return "Work dir refused: " + path + " changed while it was examined";
    struct stat opened;
    std::string problem;
    if (fstat(dir, &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || !FindWorkDirProblem(opened).empty())
        problem = "Work dir refused: " + path + " changed while it was examined";
    else
        problem = RepairWorkDirMode(dir, opened);
    if (!problem.empty()) {
        close(dir);
        return problem;
    }
    return RemoveOtherUsersEntries(dir, path);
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

int StartInstaller(int installer, const std::string& name, const std::vector<std::string>& tokens) {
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
    const bool script = IsScript(installer);

    // The child reports a failed start through this pipe; a started installer closes it unwritten.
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
        if (script) fcntl(installer, F_SETFD, 0);
        fexecve(installer, argv.data(), environ);
        const int start_errno = errno;
        [[maybe_unused]] const ssize_t written = write(report[1], &start_errno, sizeof start_errno);
        _exit(1);
    }

    close(report[1]);
    int start_errno = 0;
    ssize_t received;
    do {
        received = read(report[0], &start_errno, sizeof start_errno);
    } while (received == -1 && errno == EINTR);
    close(report[0]);
    if (received == 0) return 0;
    Trace("Execl failed");
    if (received == static_cast<ssize_t>(sizeof start_errno))
        Trace("Start error: ", DescribeStartError(start_errno, installer));
    return 1;
}

int RunRootMode(const CmdParser& parser, const std::string& image_path) {
    Trace("App Version: ", vird::plugin::web::runner::APP_VERSION);
    if (parser.CmdOptionExists("-user")) Trace("Set user: ", parser.GetCmdOption("-user"));

    if (const std::string problem = PrepareWorkDir(kWorkDir); !problem.empty()) {
        Trace(problem);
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
    if (system_runtime_new_enough && !RemoveStaleRuntimeLibrary()) return 1;

    Reader reader(image_path);
    if (!reader.valid()) {
        Trace("Resources failed to initialise!");
        return 1;
    }
    const std::optional<UnpackedInstaller> installer =
        reader.streamed() ? UnpackMembers(reader, system_runtime_new_enough)
                          : ExtractMembers(reader, system_runtime_new_enough);
    if (!installer) return 1;

    if (!installer->file || installer->name.empty()) {
        Trace("Can't find startup resource");
        return 1;
    }
    return StartInstaller(installer->file.get(), installer->name, parser.Options());
}

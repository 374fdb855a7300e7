// Root mode's work directory: one run at a time, a directory that root alone can write, and
// nothing left in it by other users or by earlier runs that were cut short.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runner/options/program_options.h"
#include "runner/report.h"
#include "runner/runner.h"
#include "sw/file_access.h"
#include "sw/file_writer.h"
#include "sw/payload_layout.h"
#include "sw/printable_name.h"

using sw::detail::unique_fd;
using vird::plugin::web::runner::Trace;

namespace {

// The extended attributes that hold a file's access control lists.
constexpr const char* kAccessControlLists[] = {"system.posix_acl_access",
                                               "system.posix_acl_default"};

// mkdir with exactly `mode`, whatever the umask.
int MakeDirectoryWithMode(const std::string& path, mode_t mode) {
    const mode_t previous = umask(0);
    const int result = mkdir(path.c_str(), mode);
    umask(previous);
    return result;
}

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
    if ((info.st_mode & 07777) != WORK_DIR_MODE && fchmod(dir, WORK_DIR_MODE) != 0)
        return "Set permission failed: " + std::to_string(errno);
    return "";
}

// Empties the directory open at `dir` of what the run must not find there: the files that other
// users put into it while they could write there (the installer would load a library of theirs
// beside it), and the temporary files of earlier runs that were killed outright (no other run
// writes them while this one holds the run lock). Another user's folder there is refused rather
// than emptied. Takes `dir` over: hands it to `prepared` when given and the directory is ready,
// else closes it. An empty string when done, else why not.
std::string RemoveLeftEntries(int dir, const std::string& path, WorkDir* prepared) {
    DIR* const entries = fdopendir(dir);
    if (entries == nullptr) {
        close(dir);
        return "Work dir refused: " + path + " cannot be listed";
    }
    std::string problem;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string shown = sw::quote_name(path + "/" + name);
        // By path, not fstatat, which glibc gained as a function of its own only in 2.33: no one
        // but root can change the directory's entries any more.
        struct stat info;
        if (lstat((path + "/" + name).c_str(), &info) != 0) continue;
        const bool others = info.st_uid != 0;
        const bool left_temporary = S_ISREG(info.st_mode) && sw::is_temporary_name(name);
        if (!others && !left_temporary) continue;
        if (others && S_ISDIR(info.st_mode)) {
            problem = "Work dir refused: " + path +
                      " holds a folder of another user: " + sw::quote_name(name);
            break;
        }
        if (unlinkat(dir, name.c_str(), 0) != 0) {
            problem = (others ? "Remove file of another user failed: "
                              : "Remove temporary file failed: ") +
                      std::to_string(errno);
            break;
        }
        if (others)
            Trace("Removed file of another user: ", shown);
        else
            Trace("Removed temporary file of an earlier run: ", shown);
    }
    if (problem.empty() && prepared != nullptr)
        *prepared = WorkDir(path, entries);
    else
        closedir(entries);
    return problem;
}

// A size for a person: mebibytes with one decimal.
std::string DescribeSize(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// Why the file system of the work directory at `path` (or of the folder that would hold it) cannot
// take the installer: it does not allow programs to run, cannot be written, or has less than
// `needed` bytes free. An empty string when it can.
std::string FindFileSystemProblem(const std::string& path, std::uint64_t needed) {
    struct statvfs file_system;
    if (statvfs(path.c_str(), &file_system) != 0 &&
        statvfs(path.substr(0, path.rfind('/')).c_str(), &file_system) != 0)
        return path + " cannot be examined";
    if (file_system.f_flag & ST_NOEXEC)
        return path + " is on a file system mounted noexec, where no program can start";
    if (file_system.f_flag & ST_RDONLY) return path + " is on a read-only file system";
    const std::uint64_t free_bytes =
        static_cast<std::uint64_t>(file_system.f_bavail) * file_system.f_frsize;
    if (free_bytes < needed)
        return path + " has " + DescribeSize(free_bytes) + " free, " + DescribeSize(needed) +
               " needed";
    return "";
}

}  // namespace

WorkDirChoice ChooseWorkDir(std::uint64_t needed, const std::vector<std::string>& candidates) {
    const std::string refused = "Work dir refused: ";
    std::string reasons;
    for (const std::string& candidate : candidates) {
        WorkDirChoice choice;
        std::string problem = FindFileSystemProblem(candidate, needed);
        if (!problem.empty())
            problem = refused + problem;
        else
            problem = PrepareWorkDir(candidate, &choice.dir);
        if (problem.empty()) {
            if (candidate != candidates.front()) Trace("Work dir: ", candidate);
            return choice;
        }
        Trace(problem);
        // For the person: what each folder lacks, named by its path.
        const std::string reason = problem.compare(0, refused.size(), refused) == 0
                                       ? problem.substr(refused.size())
                                       : candidate + ": " + problem;
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    return {WorkDir(),
            "no folder can take the installer (" + DescribeSize(needed) +
                " needed, in a folder that allows programs to run): " + reasons +
                ": make room in /tmp or /run, or ask an administrator to remove what stands in "
                "the way"};
}

bool IsDirExist(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

unique_fd LockRuns(const std::string& lock_path) {
    // Only root can open the file (in a folder of root's, mode 0600), so no other user can take
    // the lock and hold every installation up, as they could with a lock on the work directory,
    // which anyone can open.
    unique_fd lock(
        open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) {
        const int open_errno = errno;
        Trace("Lock failed: ", lock_path, ": ", open_errno);
        ReportProblem("could not make the lock " + lock_path + ": " + std::strerror(open_errno));
        return lock;
    }
    struct stat info;
    if (fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 077) != 0) {
        Trace("Lock refused: ", lock_path, " is not a file for root alone");
        ReportProblem(lock_path +
                      " is not a file for root alone: ask an administrator to remove it");
        return unique_fd();
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK) {
        Trace("Lock failed: ", lock_path, ": ", errno);
        return unique_fd();
    }
    Trace("Waiting for another run to end");
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            Trace("Lock failed: ", lock_path, ": ", errno);
            return unique_fd();
        }
    }
    return lock;
}

std::string PrepareWorkDir(const std::string& path, WorkDir* prepared) {
    // Created for root alone, whatever the umask; a default access control list that /tmp hands
    // down is limited by that mode, so it grants no one anything before it is removed below.
    if (!IsDirExist(path) && MakeDirectoryWithMode(path, 0700) != 0) {
        // A run of an older runner, which takes no lock, may have created the directory since the
        // check; it is then examined below like any existing one.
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
    return RemoveLeftEntries(dir, path, prepared);
}

bool RemoveStaleRuntimeLibrary(const WorkDir& work_dir) {
    const std::string path = work_dir.path() + "/" + sw::RUNTIME_NAME;
    if (unlinkat(work_dir.fd(), sw::RUNTIME_NAME, 0) == 0) {
        Trace("Removed stale runtime library: ", path);
        return true;
    }
    if (errno == ENOENT) return true;
    Trace("Remove stale runtime library failed: ", errno);
    return false;
}

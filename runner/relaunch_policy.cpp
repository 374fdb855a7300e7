#include "runner/relaunch_policy.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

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

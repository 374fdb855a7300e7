// Test-only stand-in for the login manager's answer to "which session is this process in?",
// preloaded (LD_PRELOAD) into polkitd and into a graphical authentication agent in the test
// sandbox, where no login manager runs. Graphical agents register only for a login session, and
// polkitd asks the login manager which session the process that wants authorization is in.
//
// A process is in the session recorded under /run/systemd/sessions/ whose UID= line names the
// process's real user, as it would be for a user who logged in once; the records themselves are
// read by the real library's other calls (is the session active, local, whose is it). Processes of
// users without a record, root's among them, are in no session.
#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char kSessionsDir[] = "/run/systemd/sessions";

// The real user id of the process, from /proc; false when it has ended.
bool ReadRealUid(pid_t pid, uid_t* uid) {
    const std::string path =
        pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            *uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
            return true;
        }
    }
    return false;
}

// The name of the session recorded for the user, or "" when there is none.
std::string FindSessionOfUser(uid_t uid) {
    std::string found;
    DIR* dir = opendir(kSessionsDir);
    if (dir == nullptr) return found;
    const std::string wanted = "UID=" + std::to_string(uid);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream record(std::string(kSessionsDir) + "/" + entry->d_name);
        std::string line;
        while (std::getline(record, line)) {
            if (line == wanted) found = entry->d_name;
        }
        if (!found.empty()) break;
    }
    closedir(dir);
    return found;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int sd_pid_get_session(pid_t pid, char** session) {
    if (pid < 0 || session == nullptr) return -EINVAL;
    uid_t uid;
    if (!ReadRealUid(pid, &uid)) return -ESRCH;
    const std::string name = FindSessionOfUser(uid);
    if (name.empty()) return -ENODATA;
    *session = strdup(name.c_str());
    return *session != nullptr ? 0 : -ENOMEM;
}

__attribute__((visibility("default"))) int sd_pid_get_owner_uid(pid_t pid, uid_t* owner) {
    if (pid < 0 || owner == nullptr) return -EINVAL;
    uid_t uid;
    if (!ReadRealUid(pid, &uid)) return -ESRCH;
    if (FindSessionOfUser(uid).empty()) return -ENODATA;
    *owner = uid;
    return 0;
}

}  // extern "C"

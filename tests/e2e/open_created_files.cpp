// A local attacker on the work directory, for the end-to-end tests: started as another user, it
// watches a directory and tries to open every file created there for writing, the moment it
// appears, as one would who wants to write their own program into a file that root is about to
// start. Usage: open_created_files DIR LAST_NAME
//
// It prints "ready" once it watches, then one line per created file: "opened NAME" when the
// open succeeded, "refused NAME" when it did not (because of the file's mode, or because the file
// was already gone). It ends once a file named LAST_NAME has been renamed or created in DIR, or
// after a minute.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

constexpr unsigned kSecondsAtMost = 60;

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: open_created_files DIR LAST_NAME\n", stderr);
        return 2;
    }
    const std::string directory = argv[1];
    const std::string last_name = argv[2];
    alarm(kSecondsAtMost);
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        std::perror(directory.c_str());
        return 1;
    }
    Say("ready");

    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    while (true) {
        const ssize_t length = read(watch, buffer, sizeof buffer);
        if (length <= 0) return 1;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            if ((event->mask & IN_CREATE) != 0) {
                const int file =
                    open((directory + "/" + name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                Say((file >= 0 ? "opened " : "refused ") + name);
                if (file >= 0) close(file);
            }
            if (name == last_name) return 0;
        }
    }
}

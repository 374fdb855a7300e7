// Preloaded into the runner by a fault test: every rename or link that gives a file its name
// first appends "MODE NAME" to the file named by RENAME_LOG, the file's permission bits in octal
// as they are at that moment, before the name exists. A run going on at the same time may start
// the file the moment it has its name, so the log shows what such a run would find.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Record(int directory, const char* from, int stat_flags, const char* to) {
    const char* log = std::getenv("RENAME_LOG");
    struct stat status;
    if (log == nullptr || fstatat(directory, from, &status, stat_flags) != 0) return;
    char line[4200];
    const int length = std::snprintf(line, sizeof line, "%o %s\n",
                                     static_cast<unsigned>(status.st_mode & 07777), to);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<std::size_t>(length));
    close(fd);
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto real = Next<int (*)(const char*, const char*)>("rename");
    Record(AT_FDCWD, from, AT_SYMLINK_NOFOLLOW, to);
    return real(from, to);
}

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    Record(from_directory, from, AT_SYMLINK_NOFOLLOW, to);
    return real(from_directory, from, to_directory, to);
}

extern "C" int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                         unsigned flags) {
    static const auto real =
        Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    Record(from_directory, from, AT_SYMLINK_NOFOLLOW, to);
    return real(from_directory, from, to_directory, to, flags);
}

// A file made with O_TMPFILE gets its name through linkat.
extern "C" int linkat(int from_directory, const char* from, int to_directory, const char* to,
                      int flags) {
    static const auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    Record(from_directory, from, (flags & AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW, to);
    return real(from_directory, from, to_directory, to, flags);
}

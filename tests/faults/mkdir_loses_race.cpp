// Preloaded into the runner by a fault test: a mkdir of the work directory finds that another
// process has just created it, as a second root run of the runner does when both start at once.
// Every other mkdir (the installer's, for instance) is left alone.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

extern "C" int mkdir(const char* path, mode_t mode) {
    using mkdir_function = int (*)(const char*, mode_t);
    static const auto real_mkdir = reinterpret_cast<mkdir_function>(dlsym(RTLD_NEXT, "mkdir"));
    // The other process wins: its mkdir comes first.
    if (std::strcmp(path, "/tmp/VirdPlugin.Installer") == 0) real_mkdir(path, mode);
    return real_mkdir(path, mode);
}

// Preloaded into the runner by a fault test: the signal numbered SIGNAL_AT_RENAME is sent to the
// process right before a rename gives a file its name in the folder RENAME_FOLDER, as by a user
// who interrupts a run while it unpacks. It takes itself out of the environment, so that the
// programs the runner starts run without it.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/faults/path_at.h"

namespace {

int signal_number = 0;
const char* folder = nullptr;

[[gnu::constructor]] void TakeSettings() {
    if (const char* number = std::getenv("SIGNAL_AT_RENAME")) signal_number = std::atoi(number);
    // A copy: the environment may be rebuilt later.
    if (const char* name = std::getenv("RENAME_FOLDER")) folder = strdup(name);
    unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
    const std::string target = PathAt(to_directory, to);
    if (signal_number != 0 && folder != nullptr && target.starts_with(folder) &&
        target[std::strlen(folder)] == '/')
        raise(signal_number);
    return real(from_directory, from, to_directory, to);
}

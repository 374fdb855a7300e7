// Preloaded into the runner by a fault test: right after a rename gives a file the name
// REPLACED_NAME (a path), the file REPLACEMENT is renamed over it, as a second run that unpacks its
// own installer under that name at that moment would. It takes itself out of the environment, so
// that the programs the runner starts run without it.
#include <dlfcn.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>

#include "tests/faults/path_at.h"

namespace {

const char* replaced_name = nullptr;
const char* replacement = nullptr;

[[gnu::constructor]] void TakeSettings() {
    // Copies: unsetenv leaves the strings alone, but the environment may be rebuilt later.
    if (const char* name = std::getenv("REPLACED_NAME")) replaced_name = strdup(name);
    if (const char* file = std::getenv("REPLACEMENT")) replacement = strdup(file);
    unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
    const int result = real(from_directory, from, to_directory, to);
    if (result == 0 && replaced_name != nullptr && replacement != nullptr &&
        PathAt(to_directory, to) == replaced_name)
        real(AT_FDCWD, replacement, to_directory, to);
    return result;
}

#pragma once

// For the preloaded stand-ins of the fault tests: the path that a name relative to a folder
// descriptor stands for, as the process's descriptor table tells it.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

inline std::string PathAt(int directory, const char* name) {
    if (name[0] == '/' || directory == AT_FDCWD) return name;
    char folder[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(directory)).c_str(), folder, sizeof folder);
    if (length <= 0) return name;
    return std::string(folder, static_cast<std::size_t>(length)) + "/" + name;
}

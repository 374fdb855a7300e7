// The demo installer: packaged into the demo runner in place of a real installer, it reports
// what it was started with, one "key: value" line each, so that tests can check how the runner
// started it.
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

// Brackets show empty values and outer blanks; escaping control bytes and the backslash keeps
// every value on its own line, so an argument cannot pass for another line.
std::string Quote(std::string_view value) {
    std::string quoted = "[";
    for (const unsigned char c : value) {
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "]";
}

std::string QuoteVariable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "(unset)" : Quote(value);
}

// The path under which the dynamic linker loaded libstdc++, which tells whether the packaged
// copy or the system's own was used.
std::string LoadedRuntimePath() {
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string_view name = info->dlpi_name;
            const std::string_view file = name.substr(name.rfind('/') + 1);
            if (!file.starts_with("libstdc++.so")) return 0;
            *static_cast<std::string*>(data) = name;
            return 1;
        },
        &path);
    return path.empty() ? "(none)" : Quote(path);
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "uid: " << getuid() << '\n' << "euid: " << geteuid() << '\n';
    std::cout << "argc: " << argc << '\n';
    for (int i = 0; i < argc; ++i) std::cout << "argv[" << i << "]: " << Quote(argv[i]) << '\n';
    std::cout << "DISPLAY: " << QuoteVariable("DISPLAY") << '\n';
    std::cout << "XAUTHORITY: " << QuoteVariable("XAUTHORITY") << '\n';
    std::cout << "libstdc++: " << LoadedRuntimePath() << std::endl;
    return 0;
}

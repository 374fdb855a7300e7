// A vendor's installer in C++: says who it is, what it was given and which libstdc++ it loaded.
#include <link.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    std::cout << "c++ installer, uid " << getuid() << '\n';
    for (int i = 0; i < argc; ++i) std::cout << "argv[" << i << "]: [" << argv[i] << "]\n";
    std::string runtime;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string_view name = info->dlpi_name;
            if (name.substr(name.rfind('/') + 1).starts_with("libstdc++.so")) {
                *static_cast<std::string*>(data) = name;
                return 1;
            }
            return 0;
        },
        &runtime);
    std::cout << "libstdc++: [" << runtime << "]\n";
    return 0;
}

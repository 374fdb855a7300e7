// Reads a packaged runner's payload with the runner's own reader and prints its verdict: "sound"
// and the keys of the indexed members, one a line, with status 0; or "damaged" with status 1.
// The check tests hold it against `pack --check` on the same damaged inputs.
#include <cstdio>

#include "sw/resource_section.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RUNNER\n", argv[0]);
        return 2;
    }
    const sw::detail::basic_resource_section<unsigned long, unsigned long> reader(argv[1]);
    if (!reader.valid()) {
        std::puts("damaged");
        return 1;
    }
    std::puts("sound");
    for (const auto& [key, blob] : reader.blobs()) std::puts(key.c_str());
    return 0;
}

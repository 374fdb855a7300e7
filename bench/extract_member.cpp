// Copies one member out of a packaged runner with the runner's own reader, so that bench/compare
// can time `extract` as a command beside cp.
//
// Usage: extract_member IMAGE KEY DESTINATION
// Exit status: 0 when copied, 1 when the image has no usable payload, the key is not in it or the
// copy failed, 2 for wrong usage.

#include <iostream>

#include "sw/resource_section.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: extract_member IMAGE KEY DESTINATION\n";
        return 2;
    }
    const sw::payload_reader reader(argv[1]);
    if (!reader.valid()) {
        std::cerr << "extract_member: no usable payload in " << argv[1] << '\n';
        return 1;
    }
    if (reader.blobs().count(argv[2]) == 0) {
        std::cerr << "extract_member: no member " << argv[2] << " in " << argv[1] << '\n';
        return 1;
    }
    if (!reader.extract(argv[2], argv[3])) {
        std::cerr << "extract_member: cannot copy " << argv[2] << " to " << argv[3] << '\n';
        return 1;
    }
    return 0;
}

// Indexes the payload of a packaged runner with the runner's own reader, as root mode does before
// it unpacks anything, so that bench/compare can time `pack --check` beside it.
//
// Usage: walk_payload IMAGE
// Exit status: 0 when the payload was indexed, 1 when the reader found none or a damaged one, 2 for
// wrong usage.

#include <iostream>

#include "sw/resource_section.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: walk_payload IMAGE\n";
        return 2;
    }
    return sw::payload_reader(argv[1]).valid() ? 0 : 1;
}

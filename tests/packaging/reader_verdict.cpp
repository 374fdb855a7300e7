// Reads a packaged runner's payload with the runner's own reader and prints its verdict, one word
// on the first line: "sound" and the keys of the indexed members, one a line, with status 0;
// "refused" and the first key that root mode would refuse to unpack, with status 1; or "damaged"
// and what the reader's damage line says ("OFFSET: WHAT"), with status 1. The check tests hold it
// against `pack --check` on the same damaged inputs.
#include <cstdio>
#include <string>
#include <string_view>

#include "runner/runner.h"
#include "sw/resource_section.h"
#include "sw/trace.h"

namespace {

// Keeps what follows "Damaged archive at " in the reader's trace.
class damage_line final : public sw::trace_sink {
  public:
    bool enabled() const override { return true; }
    void write_line(const std::string& line) override {
        constexpr std::string_view PREFIX = "Damaged archive at ";
        if (line.starts_with(PREFIX)) damage = line.substr(PREFIX.size());
    }

    std::string damage;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RUNNER\n", argv[0]);
        return 2;
    }
    damage_line trace;
    sw::set_trace_sink(&trace);
    const sw::payload_reader reader(argv[1]);
    if (!reader.valid()) {
        std::printf("damaged\n%s\n", trace.damage.c_str());
        return 1;
    }
    for (const auto& [key, blob] : reader.blobs()) {
        if (!IsKeyInsideWorkDir(key)) {
            std::printf("refused\n%s\n", key.c_str());
            return 1;
        }
    }
    std::puts("sound");
    for (const auto& [key, blob] : reader.blobs()) std::puts(key.c_str());
    return 0;
}

#pragma once

// Helpers for tests that need tar archives and ELF files that carry one in a ".blobres" section:
// archives written by the real tools or header by header, ELF files built by hand
// (tests/support/elf_image.h) or by objcopy from a small executable of the build.
//
// The including target defines TEST_SCRATCH_ROOT (a directory for scratch files) and, for
// attach_with_objcopy, ELF_HOST_PATH (a small ELF executable built by the build).

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/process/process.h"
#include "sw/file_access.h"
#include "sw/trace.h"
#include "tests/support/elf_image.h"
#include "tests/support/files.h"
#include "tests/support/tar_builder.h"

#ifndef TEST_SCRATCH_ROOT
#error "TEST_SCRATCH_ROOT must name a directory for scratch files"
#endif

namespace payload_fixture {

namespace tar = test_support::tar;
using vird::plugin::web::runner::Helper::QuoteForShell;

using test_support::elf_image;
using test_support::elf_section;
using test_support::make_elf32;
using test_support::make_elf64;
using test_support::ReadFile;
using test_support::WriteFile;

// A fresh directory under TEST_SCRATCH_ROOT, removed with its contents at the end.
class scratch_dir : public test_support::TempDir {
  public:
    scratch_dir() : TempDir(TEST_SCRATCH_ROOT) {}

    // The folder, open, as the library's writers take it.
    sw::detail::unique_fd fd() const {
        return sw::detail::unique_fd(::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
};

// `size` bytes that differ from block to block, so a misplaced offset shows.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 509 + seed * 7 + 1) & 0xFF);
    }
    return bytes;
}

// Runs `command` through the shell and returns its standard output; throws when it fails.
inline std::string run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start: " + command);
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
    return output;
}

// Collects the payload reader's trace lines while it lives.
class captured_trace final : public sw::trace_sink {
  public:
    captured_trace() : previous_(sw::set_trace_sink(this)) {}
    ~captured_trace() override { sw::set_trace_sink(previous_); }
    captured_trace(const captured_trace&) = delete;
    captured_trace& operator=(const captured_trace&) = delete;

    bool enabled() const override { return true; }
    void write_line(const std::string& line) override { lines.push_back(line); }

    std::vector<std::string> lines;

  private:
    sw::trace_sink* previous_;
};

#ifdef ELF_HOST_PATH
// Copies the build's small ELF executable to `output` with `archive` attached as ".blobres",
// the way packaging does it.
inline void attach_with_objcopy(const std::string& archive, const std::string& output) {
    run("objcopy --add-section " + QuoteForShell(".blobres=" + archive) + " " +
        QuoteForShell(ELF_HOST_PATH) + " " + QuoteForShell(output));
}
#endif

// One tar member as `tar tvf` lists it.
struct listed_member {
    char type;  // the first letter of the mode column: '-' file, 'd' directory, 'l' link ...
    std::uint64_t size;
    std::string name;
};

// The members of `archive` as GNU tar lists them (names without special characters assumed).
inline std::vector<listed_member> list_with_tar(const std::string& archive) {
    std::istringstream lines(run("tar --list --verbose --file " + QuoteForShell(archive)));
    std::vector<listed_member> members;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        fields >> mode >> owner >> size >> date >> time;
        fields.get();
        std::getline(fields, name);
        if (mode[0] == 'l') name = name.substr(0, name.find(" -> "));
        members.push_back({mode[0], std::stoull(size), name});
    }
    return members;
}

}  // namespace payload_fixture

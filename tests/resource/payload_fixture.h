#pragma once

// Helpers for tests that need tar archives and ELF files that carry one in a ".blobres" section:
// archives written by the real tools or header by header, ELF files built by hand
// (tests/support/elf_image.h) or by objcopy from a small executable of the build.
//
// The including target defines TEST_SCRATCH_ROOT (a directory for scratch files) and, for
// attach_with_objcopy, ELF_HOST_PATH (a small ELF executable built by the build).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/elf_image.h"
#include "tests/support/temp_dir.h"

#ifndef TEST_SCRATCH_ROOT
#error "TEST_SCRATCH_ROOT must name a directory for scratch files"
#endif

namespace payload_fixture {

using test_support::elf_image;
using test_support::elf_section;
using test_support::make_elf32;
using test_support::make_elf64;

// A fresh directory under TEST_SCRATCH_ROOT, removed with its contents at the end.
class scratch_dir : public test_support::TempDir {
  public:
    scratch_dir() : TempDir(TEST_SCRATCH_ROOT) {}
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// `size` bytes that differ from block to block, so a misplaced offset shows.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 509 + seed * 7 + 1) & 0xFF);
    }
    return bytes;
}

inline std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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

#ifdef ELF_HOST_PATH
// Copies the build's small ELF executable to `output` with `archive` attached as ".blobres",
// the way packaging does it.
inline void attach_with_objcopy(const std::string& archive, const std::string& output) {
    run("objcopy --add-section " + quote(".blobres=" + archive) + " " + quote(ELF_HOST_PATH) + " " +
        quote(output));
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
    std::istringstream lines(run("tar --list --verbose --file " + quote(archive)));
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

// Byte positions of ustar header fields.
inline constexpr std::size_t tar_size_field = 124;
inline constexpr std::size_t tar_checksum_field = 148;
inline constexpr std::size_t tar_block = 512;

// Recomputes the checksum of the header block at `offset` in `archive`, as tar writes it.
inline void set_checksum(std::string& archive, std::size_t offset) {
    std::memset(&archive[offset + tar_checksum_field], ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < tar_block; ++i) {
        sum += static_cast<unsigned char>(archive[offset + i]);
    }
    std::snprintf(&archive[offset + tar_checksum_field], 8, "%06o", sum);
}

// A POSIX ustar header block for a member of the given name (at most 100 bytes), type and size,
// for the cases that tar itself never writes.
inline std::string tar_header(const std::string& name, char type, std::uint64_t size) {
    std::string block(tar_block, '\0');
    name.copy(&block[0], 100);
    std::snprintf(&block[100], 8, "%07o", 0644);
    std::snprintf(&block[108], 8, "%07o", 0);
    std::snprintf(&block[116], 8, "%07o", 0);
    std::snprintf(&block[tar_size_field], 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(&block[136], 12, "%011o", 0);
    block[156] = type;
    std::memcpy(&block[257],
                "ustar\0"
                "00",
                8);
    set_checksum(block, 0);
    return block;
}

// A header followed by `data`, padded with zero bytes to whole blocks.
inline std::string tar_member(const std::string& name, char type, const std::string& data) {
    std::string member = tar_header(name, type, data.size()) + data;
    member.resize((member.size() + tar_block - 1) / tar_block * tar_block, '\0');
    return member;
}

// One pax extended header record, "LENGTH KEY=VALUE\n", whose length counts its own digits.
inline std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// The two all-zero blocks that end an archive.
inline std::string tar_end() {
    return std::string(2 * tar_block, '\0');
}

}  // namespace payload_fixture

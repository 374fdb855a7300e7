// A damaged archive leaves the reader invalid with an empty index, and the walk always ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/resource_section.h"

namespace {

using reader = sw::detail::basic_resource_section<unsigned long, unsigned long>;
using namespace payload_fixture;

// The archive under test, written by GNU tar: "a" (600 bytes) with its header at 0 and its data
// at 512, "b" (100 bytes) with its header at 1536, end blocks from 2560.
constexpr std::size_t second_header = 1536;
constexpr std::size_t end_of_members = 2560;

std::string size_field(std::string archive, const std::string& field) {
    field.copy(&archive[tar_size_field], 12);
    set_checksum(archive, 0);
    return archive;
}

// The first member's size in GNU's base-256 form: the marker byte, then 11 big-endian bytes.
std::string base256_size(std::string archive, std::uint64_t value, unsigned char beyond = 0) {
    char* field = &archive[tar_size_field];
    std::memset(field, 0, 12);
    field[0] = static_cast<char>(0x80);
    field[3] = static_cast<char>(beyond);
    for (int i = 11; i >= 4; --i, value >>= 8) field[i] = static_cast<char>(value & 0xFF);
    set_checksum(archive, 0);
    return archive;
}

std::string with_pax(const std::string& records) {
    return tar_member("PaxHeaders/a", 'x', records) + tar_member("a", '0', "data") + tar_end();
}

struct damage_row {
    const char* name;
    std::function<std::string(const std::string& archive)> change;
    bool valid;
    std::size_t members = 0;  // when valid
    bool cut_file = false;    // the file ends inside the section, after the first end block
};

TEST(Damage, DamagedArchiveLeavesTheReaderInvalid) {
    const std::vector<damage_row> rows = {
        {"intact", [](auto archive) { return archive; }, true, 2},
        {"ends with the section at a block boundary",
         [](auto archive) { return archive.substr(0, end_of_members); }, true, 2},
        {"checksum summed over signed bytes",
         [](auto archive) {
             archive[1] = static_cast<char>(0xE9);
             int sum = 0;
             for (std::size_t i = 0; i < tar_block; ++i) {
                 const bool in_field = i >= tar_checksum_field && i < tar_checksum_field + 8;
                 sum += in_field ? ' ' : static_cast<signed char>(archive[i]);
             }
             std::snprintf(&archive[tar_checksum_field], 8, "%06o", sum);
             return archive;
         },
         true, 2},
        {"cut inside a header", [](auto archive) { return archive.substr(0, second_header + 100); },
         false},
        {"cut inside data", [](auto archive) { return archive.substr(0, 1000); }, false},
        {"cut inside padding", [](auto archive) { return archive.substr(0, 1200); }, false},
        // The walk stops at the end block, which the file still holds; the section is damaged all
        // the same, as the file cannot hold what the section header claims.
        {"file ends inside the section", [](auto archive) { return archive; }, false, 0, true},
        {"bad checksum",
         [](auto archive) {
             archive[0] ^= 1;
             return archive;
         },
         false},
        {"checksum not a number",
         [](auto archive) {
             std::memcpy(&archive[tar_checksum_field], "zzzzzz\0 ", 8);
             return archive;
         },
         false},
        {"size with digit 8", [](auto archive) { return size_field(archive, "00000001180"); },
         false},
        {"size with a blank between digits",
         [](auto archive) { return size_field(archive, "0000000 1130"); }, false},
        {"empty size field",
         [](auto archive) { return size_field(archive, std::string(12, '\0')); }, false},
        {"data past the section end",
         [](auto archive) { return size_field(archive, "00000777777"); }, false},
        // Added to the data offset, these sizes lead back to the header itself.
        {"size wraps the offset",
         [](auto archive) { return base256_size(archive, 0 - std::uint64_t{512}); }, false},
        {"size rounds up past 64 bits",
         [](auto archive) { return base256_size(archive, 0 - std::uint64_t{1}); }, false},
        {"size beyond 64 bits", [](auto archive) { return base256_size(archive, 0, 1); }, false},
        {"negative base-256 size",
         [](auto archive) { return size_field(archive, std::string(12, '\xff')); }, false},
        {"pax record longer than its header", [](auto) { return with_pax("99 path=b\n"); }, false},
        {"pax record of length 0", [](auto) { return with_pax("0 path=b\n"); }, false},
        {"pax record without =", [](auto) { return with_pax("9 pathab\n"); }, false},
        {"pax size not a number", [](auto) { return with_pax(pax_record("size", "7x0")); }, false},
        {"long name past the section end",
         [](auto) { return tar_header("././@LongLink", 'L', 5000) + tar_end(); }, false},
    };

    // A walk that loops ends the test program instead of hanging it.
    ::alarm(60);
    scratch_dir dir;
    write_file(dir / "a", pattern_bytes(600, 1));
    write_file(dir / "b", pattern_bytes(100, 2));
    run("tar --format=gnu -cf " + quote(dir / "payload.tar") + " -C " + quote(dir.path()) + " a b");
    const std::string archive = read_file(dir / "payload.tar");

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        elf_image image = make_elf64({{".blobres", SHT_PROGBITS, 0, row.change(archive)}});
        if (row.cut_file) image.bytes.resize(image.data_offsets[0] + end_of_members + 600);
        write_file(dir / "image", image.bytes);

        reader payload(dir / "image");
        EXPECT_EQ(payload.valid(), row.valid);
        if (row.valid) {
            EXPECT_EQ(payload.blobs().size(), row.members);
        } else {
            EXPECT_TRUE(payload.blobs().empty());
            EXPECT_EQ(payload.initialize(), -3);
        }
    }
    ::alarm(0);
}

}  // namespace

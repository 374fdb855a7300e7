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
    field.copy(&archive[tar::SIZE_FIELD], 12);
    tar::set_checksum(archive, 0);
    return archive;
}

// The first member's size in GNU's base-256 form: the marker byte, then 11 big-endian bytes.
std::string base256_size(std::string archive, std::uint64_t value, unsigned char beyond = 0) {
    char* field = &archive[tar::SIZE_FIELD];
    std::memset(field, 0, 12);
    field[0] = static_cast<char>(0x80);
    field[3] = static_cast<char>(beyond);
    for (int i = 11; i >= 4; --i, value >>= 8) field[i] = static_cast<char>(value & 0xFF);
    tar::set_checksum(archive, 0);
    return archive;
}

std::string with_pax(const std::string& records, char type = 'x') {
    return tar::pax_header(records, type) + tar::member("a", '0', "data") + tar::end_blocks();
}

// A header of `type` and `size` whose data is a valid member, then another member: readers that
// disagree on whether the first header has data index different members.
std::string with_data_on(tar::header_fields fields) {
    return tar::header(fields) + tar::member("inner", '0', "abc") + tar::member("a", '0', "data") +
           tar::end_blocks();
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
             tar::set_checksum(archive, 0, tar::checksum_kind::signed_bytes);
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
             std::memcpy(&archive[tar::CHECKSUM_FIELD], "zzzzzz\0 ", 8);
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
        {"pax size not a number", [](auto) { return with_pax(tar::pax_record("size", "7x0")); },
         false},
        {"pax keyword with a zero byte",
         [](auto) { return with_pax(tar::pax_record(std::string("path\0x", 6), "b")); }, false},
        {"long name past the section end",
         [](auto) { return tar::header("././@LongLink", 'L', 5000) + tar::end_blocks(); }, false},
        // Members whose data GNU tar, bsdtar and Python's tarfile read differently.
        {"GNU sparse member",
         [](auto) {
             return tar::member({"a", 'S', 0, tar::GNU_MAGIC}, "data") + tar::end_blocks();
         },
         false},
        {"pax sparse record",
         [](auto) { return with_pax(tar::pax_record("GNU.sparse.major", "1")); }, false},
        {"global pax sparse record",
         [](auto) { return with_pax(tar::pax_record("GNU.sparse.size", "10"), 'g'); }, false},
        {"global pax path", [](auto) { return with_pax(tar::pax_record("path", "b"), 'g'); },
         false},
        {"global pax size", [](auto) { return with_pax(tar::pax_record("size", "1"), 'g'); },
         false},
        {"rest of a file from an earlier volume",
         [](auto) {
             return tar::member({"a", 'M', 0, tar::GNU_MAGIC}, "data") + tar::end_blocks();
         },
         false},
        {"symbolic link with data",
         [](auto) {
             return with_data_on({"l", '2', 1024});
         },
         false},
        {"character device with data",
         [](auto) {
             return with_data_on({"c", '3', 1024});
         },
         false},
        {"block device with data",
         [](auto) {
             return with_data_on({"b", '4', 1024});
         },
         false},
        {"FIFO with data",
         [](auto) {
             return with_data_on({"f", '6', 1024});
         },
         false},
        {"old-style directory with data",
         [](auto) {
             return with_data_on({"d/", '0', 1024});
         },
         false},
        {"hard link with a pax size",
         [](auto) {
             return tar::pax_header(tar::pax_record("size", "1024")) +
                    with_data_on({"h", '1', 0, tar::POSIX_MAGIC, "", "a"});
         },
         false},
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

// A damaged archive leaves the reader invalid with an empty index and is traced with what is
// wrong at which offset of the archive; the walk always ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/resource_section.h"

namespace {

using reader = sw::payload_reader;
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

// The change of a row that replaces the archive by with_data_on(fields).
auto data_on(tar::header_fields fields) {
    return [fields](const std::string&) { return with_data_on(fields); };
}

struct damage_row {
    const char* name;
    std::function<std::string(const std::string& archive)> change;
    std::string damage;       // the damage's offset and what it is; empty for a usable archive
    std::size_t members = 0;  // when usable
    bool cut_file = false;    // the file ends inside the section, after the first end block
};

TEST(Damage, DamagedArchiveLeavesTheReaderInvalid) {
    const std::vector<damage_row> rows = {
        {"intact", [](auto archive) { return archive; }, "", 2},
        {"ends with the section at a block boundary",
         [](auto archive) { return archive.substr(0, end_of_members); }, "", 2},
        {"checksum summed over signed bytes",
         [](auto archive) {
             archive[1] = static_cast<char>(0xE9);
             tar::set_checksum(archive, 0, tar::checksum_kind::signed_bytes);
             return archive;
         },
         "", 2},
        {"cut inside a header", [](auto archive) { return archive.substr(0, second_header + 100); },
         "1536: header cut short"},
        {"cut inside data", [](auto archive) { return archive.substr(0, 1000); },
         "0: data past the end of the archive"},
        {"cut inside padding", [](auto archive) { return archive.substr(0, 1200); },
         "0: data past the end of the archive"},
        // The walk stops at the end block, which the file still holds; the section is damaged all
        // the same, as the file cannot hold what the section header claims.
        {"file ends inside the section", [](auto archive) { return archive; },
         "3160: cut short by the file", 0, true},
        {"bad checksum",
         [](auto archive) {
             archive[0] ^= 1;
             return archive;
         },
         "0: header checksum"},
        {"checksum not a number",
         [](auto archive) {
             std::memcpy(&archive[tar::CHECKSUM_FIELD], "zzzzzz\0 ", 8);
             return archive;
         },
         "0: header checksum"},
        {"size with digit 8", [](auto archive) { return size_field(archive, "00000001180"); },
         "0: header size field"},
        {"size with a blank between digits",
         [](auto archive) { return size_field(archive, "0000000 1130"); }, "0: header size field"},
        {"empty size field",
         [](auto archive) { return size_field(archive, std::string(12, '\0')); },
         "0: header size field"},
        {"data past the section end",
         [](auto archive) { return size_field(archive, "00000777777"); },
         "0: data past the end of the archive"},
        // Added to the data offset, these sizes lead back to the header itself.
        {"size wraps the offset",
         [](auto archive) { return base256_size(archive, 0 - std::uint64_t{512}); },
         "0: data past the end of the archive"},
        {"size rounds up past 64 bits",
         [](auto archive) { return base256_size(archive, 0 - std::uint64_t{1}); },
         "0: data past the end of the archive"},
        {"size beyond 64 bits", [](auto archive) { return base256_size(archive, 0, 1); },
         "0: header size field"},
        {"negative base-256 size",
         [](auto archive) { return size_field(archive, std::string(12, '\xff')); },
         "0: header size field"},
        {"pax record longer than its header", [](auto) { return with_pax("99 path=b\n"); },
         "0: pax record"},
        {"pax record of length 0", [](auto) { return with_pax("0 path=b\n"); }, "0: pax record"},
        {"pax record without =", [](auto) { return with_pax("9 pathab\n"); }, "0: pax record"},
        {"pax size not a number", [](auto) { return with_pax(tar::pax_record("size", "7x0")); },
         "0: pax record"},
        {"pax keyword with a zero byte",
         [](auto) { return with_pax(tar::pax_record(std::string("path\0x", 6), "b")); },
         "0: pax record"},
        {"long name past the section end",
         [](auto) { return tar::header("././@LongLink", 'L', 5000) + tar::end_blocks(); },
         "0: data past the end of the archive"},
        // Read into memory whole, so their size is bounded, not merely by the section's.
        {"long name larger than 1 MiB",
         [](auto) {
             return tar::member("././@LongLink", 'L', std::string((1 << 20) + 1, 'n')) +
                    tar::member("a", '0', "data") + tar::end_blocks();
         },
         "0: long name or pax header too large"},
        {"pax header larger than 1 MiB",
         [](auto) { return with_pax(tar::pax_record("comment", std::string(1 << 20, 'c'))); },
         "0: long name or pax header too large"},
        // Members whose data GNU tar, bsdtar and Python's tarfile read differently.
        {"GNU sparse member",
         [](auto) {
             return tar::member({"a", 'S', 0, tar::GNU_MAGIC}, "data") + tar::end_blocks();
         },
         "0: sparse member"},
        {"pax sparse record",
         [](auto) { return with_pax(tar::pax_record("GNU.sparse.major", "1")); },
         "0: sparse member"},
        {"global pax sparse record",
         [](auto) { return with_pax(tar::pax_record("GNU.sparse.size", "10"), 'g'); },
         "0: sparse member"},
        {"global pax path", [](auto) { return with_pax(tar::pax_record("path", "b"), 'g'); },
         "0: global pax path or size"},
        {"global pax size", [](auto) { return with_pax(tar::pax_record("size", "1"), 'g'); },
         "0: global pax path or size"},
        {"rest of a file from an earlier volume",
         [](auto) {
             return tar::member({"a", 'M', 0, tar::GNU_MAGIC}, "data") + tar::end_blocks();
         },
         "0: member continued from an earlier volume"},
        {"symbolic link with data", data_on({"l", '2', 1024}), "0: data on a link, device or FIFO"},
        {"character device with data", data_on({"c", '3', 1024}),
         "0: data on a link, device or FIFO"},
        {"block device with data", data_on({"b", '4', 1024}), "0: data on a link, device or FIFO"},
        {"FIFO with data", data_on({"f", '6', 1024}), "0: data on a link, device or FIFO"},
        {"old-style directory with data", data_on({"d/", '0', 1024}),
         "0: data on an old-style directory"},
        {"hard link with a pax size",
         [](auto) {
             return tar::pax_header(tar::pax_record("size", "1024")) +
                    with_data_on({"h", '1', 0, tar::POSIX_MAGIC, "", "a"});
         },
         "1024: data on a link, device or FIFO"},
    };

    // A walk that loops ends the test program instead of hanging it.
    ::alarm(60);
    scratch_dir dir;
    WriteFile(dir / "a", pattern_bytes(600, 1));
    WriteFile(dir / "b", pattern_bytes(100, 2));
    run("tar --format=gnu -cf " + QuoteForShell(dir / "payload.tar") + " -C " +
        QuoteForShell(dir.path()) + " a b");
    const std::string archive = ReadFile(dir / "payload.tar");

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        elf_image image = make_elf64({{".blobres", SHT_PROGBITS, 0, row.change(archive)}});
        if (row.cut_file) image.bytes.resize(image.data_offsets[0] + end_of_members + 600);
        WriteFile(dir / "image", image.bytes);

        captured_trace trace;
        reader payload(dir / "image");
        EXPECT_EQ(payload.valid(), row.damage.empty());
        if (row.damage.empty()) {
            EXPECT_EQ(payload.blobs().size(), row.members);
        } else {
            EXPECT_TRUE(payload.blobs().empty());
            ASSERT_FALSE(trace.lines.empty());
            EXPECT_EQ(trace.lines.back(), "Damaged archive at " + row.damage);
            EXPECT_EQ(payload.status(), sw::payload_status::damaged);
            EXPECT_EQ(payload.initialize(), sw::payload_status::damaged);
        }
    }
    ::alarm(0);
}

}  // namespace

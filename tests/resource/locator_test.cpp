// Finding the ".blobres" section in an executable file.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/byte_source.h"
#include "sw/elf_section.h"
#include "sw/resource_section.h"

namespace {

using reader = sw::payload_reader;
using namespace payload_fixture;

// Copies the object bytes of `value`, in host byte order, over `bytes` at `offset`, so a header
// field of a built image can be rewritten in place. `offset + sizeof value` must not pass the
// string's end, because operator[] does no bounds check.
template <typename T>
void put(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
}

// The sh_size field of the section-name table's header, the third in a file of one section.
constexpr std::size_t names_size_field =
    sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size);

// A section that qualifies in the rows below as long as `data` is not empty: it is named
// ".blobres", has type SHT_PROGBITS and has no flags.
elf_section blobres(std::string data) {
    return {".blobres", SHT_PROGBITS, 0, std::move(data)};
}

// One case: the sections that make_elf64 builds, the value resource_section must return (0 found,
// -1 not found, -2 for a 32-bit file), and an optional change made to the built bytes before they
// are written.
struct locator_row {
    const char* name;
    std::vector<elf_section> sections;
    int result;
    int found = -1;  // the section that the outputs describe when the result is 0
    // Passed as make_elf64's second argument. Only the row whose name places the names at the end
    // of the file sets it.
    bool names_last = false;
    std::function<void(std::string&)> change = nullptr;  // applied to the file's bytes
};

// Each row is built, changed, written to one scratch file and searched twice, once by path and
// once in memory. The two searches must agree on found and on the 32-bit case.
TEST(Locator, FindsOnlyAQualifyingSection) {
    // 2^40 bytes, an offset far past the end of any file built here.
    constexpr std::uint64_t far = std::uint64_t{1} << 40;
    // For the rows that change the name table's size: the table "\0.shstrtab\0.blobres\0" holds
    // ".shstrtab" at bytes 1 to 9 and ".blobres" at 11 to 18, with its zero byte at 19. A size of
    // 11 ends the table before the name starts, and a size of 19 keeps the name but drops its
    // ending zero byte. With two qualifying sections the row expects index 1, while an empty
    // second section leaves index 0.
    const std::vector<locator_row> rows = {
        {"single section", {blobres("payload")}, 0, 0},
        {"allocated section qualifies", {{".blobres", SHT_PROGBITS, SHF_ALLOC, "payload"}}, 0, 0},
        {"last qualifying header wins", {blobres("first"), blobres("second")}, 0, 1},
        {"later empty section is passed over", {blobres("first"), blobres("")}, 0, 0},
        {"no such section", {{".data", SHT_PROGBITS, 0, "payload"}}, -1},
        {"size 0", {blobres("")}, -1},
        {"wrong type", {{".blobres", SHT_NOTE, 0, "payload"}}, -1},
        {"processor-specific flag", {{".blobres", SHT_PROGBITS, 0x10000000, "payload"}}, -1},
        {"name only begins with .blobres", {{".blobres2", SHT_PROGBITS, 0, "payload"}}, -1},
        // The name is read within the string table, which here ends at the end of the file.
        {"name stored at the end of the file", {blobres("first"), blobres("second")}, 0, 1, true},
        {"string table index beyond the section count",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) {
             // The table's own header stays in the file, one past the last counted header.
             put<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_shnum), 2);
         }},
        // The table is "\0.shstrtab\0.blobres\0"; the bytes of ".blobres" stay in the file.
        {"name beyond the string table",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { put<Elf64_Xword>(bytes, names_size_field, 11); }},
        {"name cut by the end of the string table",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { put<Elf64_Xword>(bytes, names_size_field, 19); }},
        {"not ELF",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { bytes = "#!/bin/sh\n" + std::string(200, '#'); }},
        {"short file",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { bytes.resize(10); }},
        {"32-bit ELF", {}, -2, -1, false, [](std::string& bytes) { bytes = make_elf32(); }},
        {"unknown class",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { bytes[EI_CLASS] = 3; }},
        // The headers would be read with their bytes swapped.
        {"big-endian data encoding",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { bytes[EI_DATA] = ELFDATA2MSB; }},
        {"unknown data encoding",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { bytes[EI_DATA] = 3; }},
        {"section header size not 64",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) {
             // The 40-byte size of a 32-bit section header, in place of 64.
             put<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf32_Shdr));
         }},
        {"no section headers",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { put<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_shnum), 0); }},
        {"header table outside the file",
         {blobres("payload")},
         -1,
         -1,
         false,
         [&](std::string& bytes) { put<Elf64_Off>(bytes, offsetof(Elf64_Ehdr, e_shoff), far); }},
        {"header table offset wraps",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) {
             // Adding the table's three 64-byte headers, 192 bytes, to this offset passes 2^64 -
             // 1, so an unchecked sum would wrap to a small offset. The row expects -1.
             put<Elf64_Off>(bytes, offsetof(Elf64_Ehdr, e_shoff),
                            std::numeric_limits<Elf64_Off>::max() - 100);
         }},
        {"header table cut short",
         {blobres("payload")},
         -1,
         -1,
         false,
         [](std::string& bytes) { bytes.resize(sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Shdr)); }},
        // The name table's header is the last of the three in the table.
        {"name table outside the file",
         {blobres("payload")},
         -1,
         -1,
         false,
         [&](std::string& bytes) {
             // The sh_offset field of that third header, pointed 2^40 bytes into the file.
             put<Elf64_Off>(
                 bytes,
                 sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset),
                 far);
         }},
    };

    // Every row writes the same "image" file in this one directory, replacing the previous row's
    // bytes.
    scratch_dir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        elf_image image = make_elf64(row.sections, row.names_last);
        // The change acts on the bytes only, and image.data_offsets still describe the file as
        // built. The rows that expect 0 make no change.
        if (row.change) row.change(image.bytes);
        const std::string path = dir / "image";
        WriteFile(path, image.bytes);

        // A 77 in each output shows whether resource_section writes it: a result of 0 must replace
        // the values with the section's place, and a failure with zeros.
        unsigned long offset = 77;
        unsigned long size = 77;
        const char* path_out = nullptr;
        EXPECT_EQ(reader::resource_section(path, &offset, &size, &path_out), row.result);
        // The plain function behind it, on the bytes in memory.
        const auto in_memory = sw::detail::locate_section(sw::detail::buffer_source(image.bytes),
                                                          sw::RESOURCE_SECTION_NAME);
        // locate_section reports a search result rather than a number. Found must match a result
        // of 0, and elf32 a result of -2.
        EXPECT_EQ(in_memory.result == sw::detail::section_search::found, row.result == 0);
        EXPECT_EQ(in_memory.result == sw::detail::section_search::elf32, row.result == -2);
        // The path output is set on failure too, to the path that was searched.
        ASSERT_NE(path_out, nullptr);
        EXPECT_EQ(std::string(path_out), path);
        if (row.result == 0) {
            EXPECT_EQ(offset, image.data_offsets.at(row.found));
            EXPECT_EQ(size, row.sections.at(row.found).data.size());
        } else {
            // On failure resource_section clears both outputs. A payload_reader opened on the same
            // file is then invalid, has no application path and reports no_section from
            // initialize.
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(size, 0u);
            reader unlocated(path);
            EXPECT_FALSE(unlocated.valid());
            EXPECT_TRUE(unlocated.application_path().empty());
            EXPECT_EQ(unlocated.initialize(), sw::payload_status::no_section);
        }
    }
}

TEST(Locator, SkipsNullOutputs) {
    scratch_dir dir;
    WriteFile(dir / "image", make_elf64({blobres("payload")}).bytes);
    // Null outputs are skipped, and the search still succeeds.
    EXPECT_EQ(reader::resource_section(dir / "image", nullptr, nullptr, nullptr), 0);
}

TEST(Locator, FailsForAMissingFile) {
    scratch_dir dir;
    unsigned long offset = 77;
    // A file that cannot be found fails with -1 and still zeroes the one output that was given.
    EXPECT_EQ(reader::resource_section(dir / "missing", &offset, nullptr, nullptr), -1);
    EXPECT_EQ(offset, 0u);
}

// The test program carries no payload, so reading the running executable finds none.
TEST(Locator, ReadsTheRunningExecutableByDefault) {
    const char* path = nullptr;
    // With no path, the search reads /proc/self/exe and reports that path back.
    EXPECT_EQ(reader::resource_section(nullptr, nullptr, &path), -1);
    EXPECT_STREQ(path, "/proc/self/exe");

    // A reader made with no path reads the test program too, so it is invalid and holds no blobs.
    reader own;
    EXPECT_FALSE(own.valid());
    EXPECT_TRUE(own.blobs().empty());
}

}  // namespace

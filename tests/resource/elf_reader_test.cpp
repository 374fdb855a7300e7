// The one ELF reader: identification, header tables and strings, each checked against the file's
// size before it is read.

#include "sw/elf_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/byte_source.h"

namespace {

using namespace payload_fixture;
using sw::detail::buffer_source;
using sw::detail::elf_fault;
using sw::detail::elf_reader;

// Writes a value's bytes at an offset, in host byte order, to patch a field of a built image.
template <typename T>
void put(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
}

std::string image_with_one_section() {
    // The resulting file has three section headers, as the first test checks.
    return make_elf64({{".data", SHT_PROGBITS, 0, "payload"}}, false, false).bytes;
}

struct identification_row {
    const char* name;
    std::function<void(std::string&)> change;
    elf_fault fault;
};

// Each row changes a fresh image, and the checks run in a set order. Too few bytes or a wrong
// magic gives not_elf. A 32-bit class gives elf32, and any other unknown class gives not_elf64. An
// unknown byte order gives not_little_endian. A header cut by one byte keeps a valid
// identification, so it fails later as outside.
TEST(ElfReader, IdentifiesTheFileBeforeItsHeader) {
    const std::vector<identification_row> rows = {
        {"64-bit little-endian", [](std::string&) {}, elf_fault::none},
        {"shorter than the identification", [](std::string& bytes) { bytes.resize(10); },
         elf_fault::not_elf},
        {"no ELF magic", [](std::string& bytes) { bytes[1] = 'X'; }, elf_fault::not_elf},
        {"32-bit", [](std::string& bytes) { bytes = make_elf32(); }, elf_fault::elf32},
        {"unknown class", [](std::string& bytes) { bytes[EI_CLASS] = 3; }, elf_fault::not_elf64},
        {"big-endian", [](std::string& bytes) { bytes[EI_DATA] = ELFDATA2MSB; },
         elf_fault::not_little_endian},
        {"unknown data encoding", [](std::string& bytes) { bytes[EI_DATA] = 3; },
         elf_fault::not_little_endian},
        {"file header cut short", [](std::string& bytes) { bytes.resize(sizeof(Elf64_Ehdr) - 1); },
         elf_fault::outside},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bytes = image_with_one_section();
        row.change(bytes);
        const buffer_source source(bytes);
        const elf_reader file(source);
        EXPECT_EQ(file.fault(), row.fault);
        if (row.fault == elf_fault::none) {
            EXPECT_EQ(file.header().e_shnum, 3);
        }
    }
}

TEST(ElfReader, ReadsTheSectionHeadersOneByOneOrWhole) {
    const std::string bytes = image_with_one_section();
    const buffer_source source(bytes);
    const elf_reader file(source);
    ASSERT_EQ(file.fault(), elf_fault::none);
    const auto table = file.section_headers();
    ASSERT_TRUE(table);
    ASSERT_EQ(table.value.size(), 3u);
    // Every header read one by one must equal, byte for byte, the same entry of the whole table.
    for (std::uint64_t index = 0; index < table.value.size(); ++index) {
        const auto header = file.section_header(index);
        ASSERT_TRUE(header);
        EXPECT_EQ(std::memcmp(&header.value, &table.value[index], sizeof(Elf64_Shdr)), 0);
    }
    EXPECT_EQ(table.value[1].sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
    // Past the count the table goes on into the names and data, and then past the file.
    EXPECT_EQ(file.section_header(1000).fault, elf_fault::outside);
}

TEST(ElfReader, RefusesTablesOfAnotherEntrySize) {
    std::string bytes = image_with_one_section();
    // Here e_shentsize is the size of a 32-bit section header. The file still opens without a
    // fault, but every read of a section table is refused with entry_size.
    put<Elf64_Half>(bytes, offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf32_Shdr));
    const buffer_source source(bytes);
    const elf_reader file(source);
    ASSERT_EQ(file.fault(), elf_fault::none);
    EXPECT_FALSE(file.section_entries_fit());
    EXPECT_EQ(file.section_header(0).fault, elf_fault::entry_size);
    EXPECT_EQ(file.section_headers().fault, elf_fault::entry_size);
    // The hand-built file has no program headers, and says their size is 0.
    EXPECT_EQ(file.program_headers().fault, elf_fault::entry_size);
}

TEST(ElfReader, TellsPartsOutsideTheFileFromBytesThatEndedEarly) {
    const std::string bytes = image_with_one_section();
    const std::string shorter = bytes.substr(0, bytes.size() - 4);
    const buffer_source source(shorter);
    // The size that the caller knew when it opened the file, before it became shorter.
    const elf_reader file(source, bytes.size());
    ASSERT_EQ(file.fault(), elf_fault::none);
    EXPECT_TRUE(file.contains(0, bytes.size()));
    EXPECT_FALSE(file.contains(1, bytes.size()));
    // UINT64_MAX plus 2 wraps past zero, and the range must still be refused rather than seen as
    // small.
    EXPECT_FALSE(file.contains(UINT64_MAX, 2));
    // The last 8 bytes lie inside the stated size, but 4 of them are gone from the buffer, so the
    // fault is unreadable. Asking for 9 bytes reaches past the stated size, which gives outside.
    EXPECT_EQ(file.bytes(bytes.size() - 8, 8).fault, elf_fault::unreadable);
    EXPECT_EQ(file.bytes(bytes.size() - 8, 9).fault, elf_fault::outside);
    const auto start = file.bytes(0, SELFMAG);
    ASSERT_TRUE(start);
    EXPECT_EQ(start.value, std::string(ELFMAG, SELFMAG));
}

TEST(ElfReader, ReadsStringsUpToTheirZeroByteOrTheEndOfTheFile) {
    std::string bytes = image_with_one_section();
    const std::uint64_t at = bytes.size();
    // 18 bytes are appended: "first", a zero byte, then the 12 bytes of "unterminated" running to
    // the end of the file.
    bytes += std::string("first\0unterminated", 18);
    const buffer_source source(bytes);
    const elf_reader file(source);
    const auto first = file.string_at(at, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value.text, "first");
    EXPECT_TRUE(first.value.terminated);
    // A limit of 3 stops before the zero byte, giving "fir" without the terminated flag.
    const auto cut = file.string_at(at, 3);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut.value.text, "fir");
    EXPECT_FALSE(cut.value.terminated);
    const auto last = file.string_at(at + 6, 100);
    ASSERT_TRUE(last);
    EXPECT_EQ(last.value.text, "unterminated");
    EXPECT_FALSE(last.value.terminated);
    // A string that starts at the end of the file has no bytes at all, which is a fault and not an
    // empty string.
    EXPECT_EQ(file.string_at(bytes.size(), 100).fault, elf_fault::outside);
}

// A program of a loadable segment over the whole file and a dynamic segment of three entries,
// the last DT_NULL, and a fourth after it.
std::string dynamic_program() {
    auto header = test_support::elf_file_header<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, EM_X86_64);
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    constexpr std::uint64_t base = 0x400000;
    // The dynamic entries follow the file header and the two program headers.
    const std::uint64_t dynamic_offset = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    const Elf64_Dyn entries[] = {
        {DT_NEEDED, {1}}, {DT_STRTAB, {base}}, {DT_NULL, {0}}, {DT_SONAME, {1}}};
    // The load segment keeps p_offset 0 and maps offset 0 to base through the end of the entries.
    // Its p_filesz therefore equals the whole file's size.
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_vaddr = base;
    load.p_filesz = dynamic_offset + sizeof entries;
    Elf64_Phdr dynamic{};
    dynamic.p_type = PT_DYNAMIC;
    dynamic.p_offset = dynamic_offset;
    dynamic.p_vaddr = base + dynamic_offset;
    dynamic.p_filesz = sizeof entries;
    std::string bytes;
    const auto append = [&bytes](const auto& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    append(header);
    append(load);
    append(dynamic);
    append(entries);
    return bytes;
}

TEST(ElfReader, FindsTheDynamicSectionThroughTheSegments) {
    const std::string bytes = dynamic_program();
    const buffer_source source(bytes);
    const elf_reader file(source);
    ASSERT_EQ(file.fault(), elf_fault::none);
    const auto segments = file.program_headers();
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments.value.size(), 2u);
    // Reading stops at DT_NULL, so only DT_NEEDED and DT_STRTAB come back, and the DT_SONAME after
    // it is not returned.
    const auto entries = file.dynamic_entries(segments.value);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].d_tag, DT_NEEDED);
    EXPECT_EQ(entries[1].d_tag, DT_STRTAB);
    // An address is mapped back through the load segment: base + 7 gives offset 7. base + the file
    // size is one past p_filesz and has no offset, and so has any address below base.
    EXPECT_EQ(elf_reader::file_offset(segments.value, 0x400000 + 7), 7u);
    EXPECT_EQ(elf_reader::file_offset(segments.value, 0x400000 + bytes.size()), std::nullopt);
    EXPECT_EQ(elf_reader::file_offset(segments.value, 0x3fffff), std::nullopt);

    // A dynamic segment cut by the end of the file gives the entries that it still holds.
    const std::string cut = bytes.substr(0, bytes.size() - 3 * sizeof(Elf64_Dyn));
    const buffer_source cut_source(cut);
    const elf_reader cut_file(cut_source);
    EXPECT_EQ(cut_file.dynamic_entries(segments.value).size(), 1u);
    // With no segments there is no dynamic segment, so the result is empty.
    EXPECT_TRUE(cut_file.dynamic_entries({}).empty());
}

}  // namespace

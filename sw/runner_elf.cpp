/*
 * Reads a runner's ELF64 file through one elf_reader over the descriptor and refuses, with a
 * write_error whose reason follows the file's name, any layout that pack cannot handle. The
 * constructor checks in a fixed order: the ELF header, the section header table and each section's
 * bytes, the program headers, then the section-name string table, and finally it looks for the
 * runner note. It keeps copies of the header, the section and program header tables and the name
 * table. `section_name`, `payload_sections` and `end_of_contents` work from those copies alone and
 * never read the file again.
 */
#include "sw/runner_elf.h"

#include <algorithm>
#include <cstring>

#include "sw/byte_source.h"
#include "sw/elf_reader.h"
#include "sw/payload_digest.h"
#include "sw/resource_section.h"
#include "sw/runner_note.h"

namespace sw {
namespace {

// Throws the write_error for a fault in reading the part of the runner's file that messages name
// `what` ("section header table").
void require(detail::elf_fault fault, const std::string& what) {
    // A part lying outside the file is called damage. Every other fault is reported as the file
    // having become shorter than the `size` it was opened with; `none` passes without throwing.
    if (fault == detail::elf_fault::outside) {
        throw write_error("is damaged: its " + what + " lies outside the file");
    }
    if (fault != detail::elf_fault::none) throw write_error("cannot be read: it became shorter");
}

// Unwraps an elf_part, throwing through `require` when reading it failed.
template <typename Value>
Value expect(const detail::elf_part<Value>& part, const std::string& what) {
    require(part.fault, what);
    return part.value;
}

// For example: "is damaged: section header size 40, not 64".
std::string entry_size_text(const char* entry, std::size_t found, std::size_t expected) {
    return std::string("is damaged: ") + entry + " size " + std::to_string(found) + ", not " +
           std::to_string(expected);
}

}  // namespace

runner_elf::runner_elf(int fd, std::uint64_t size) : size_(size) {
    const detail::file_source file(fd);
    const detail::elf_reader reader(file, size);
    // The faults about what kind of file this is get their own messages. Every other fault goes to
    // `require`, which throws only for a real fault.
    switch (reader.fault()) {
        case detail::elf_fault::not_elf:
        case detail::elf_fault::elf32:
        case detail::elf_fault::not_elf64:
            throw write_error("is not a 64-bit ELF file");
        case detail::elf_fault::not_little_endian:
            throw write_error("is not a little-endian ELF file");
        default:
            require(reader.fault(), "ELF header");
    }
    header_ = reader.header();

    // By the ELF standard, an e_shnum of 0 with a table present puts the real count in section 0's
    // sh_size. A nonzero value there means extended numbering. Either way the file is refused.
    // Entry 0 is read only after its size is known to fit.
    if (header_.e_shnum == 0) {
        if (header_.e_shoff != 0 && reader.section_entries_fit()) {
            const auto first = expect(reader.section_header(0), "section header table");
            if (first.sh_size != 0) {
                throw write_error(
                    "uses extended section numbering (more than 65279 sections), which pack "
                    "does not support");
            }
        }
        throw write_error("has no section header table");
    }
    // SHN_XINDEX means the real index lies in section 0's sh_link, which is not read here.
    if (header_.e_shstrndx == SHN_XINDEX) {
        throw write_error(
            "uses extended section numbering (section-name string table index SHN_XINDEX), "
            "which pack does not support");
    }
    if (!reader.section_entries_fit()) {
        throw write_error(
            entry_size_text("section header", header_.e_shentsize, sizeof(Elf64_Shdr)));
    }
    sections_ = expect(reader.section_headers(), "section header table");
    for (std::size_t index = 0; index < sections_.size(); ++index) {
        const auto& section = sections_[index];
        // SHT_NOBITS sections take no bytes in the file, so their offset and size are not checked.
        if (section.sh_type != SHT_NOBITS && !reader.contains(section.sh_offset, section.sh_size)) {
            throw write_error("is damaged: section " + std::to_string(index) +
                              " lies outside the file");
        }
    }

    // PN_XNUM means the real count lies in section 0's sh_info.
    if (header_.e_phnum == PN_XNUM) {
        throw write_error("uses extended program header numbering, which pack does not support");
    }
    // Without program headers, `segments_` stays empty, and `end_of_contents` then counts only the
    // headers and the sections.
    if (header_.e_phnum != 0) {
        if (header_.e_phentsize != sizeof(Elf64_Phdr)) {
            throw write_error(
                entry_size_text("program header", header_.e_phentsize, sizeof(Elf64_Phdr)));
        }
        segments_ = expect(reader.program_headers(), "program header table");
        for (std::size_t index = 0; index < segments_.size(); ++index) {
            if (!reader.contains(segments_[index].p_offset, segments_[index].p_filesz)) {
                throw write_error("is damaged: segment " + std::to_string(index) +
                                  " lies outside the file");
            }
        }
    }

    const auto names_index = header_.e_shstrndx;
    // This check also keeps the `sections_[names_index]` below in range.
    if (names_index == SHN_UNDEF || names_index >= header_.e_shnum) {
        throw write_error("is damaged: it has no section-name string table (index " +
                          std::to_string(names_index) + ")");
    }
    const auto& names = sections_[names_index];
    // A size of 0 is refused so that `names_.back()` below always has a byte to read.
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0) {
        throw write_error("is damaged: section " + std::to_string(names_index) +
                          " is not a string table");
    }
    names_ = expect(reader.bytes(names.sh_offset, names.sh_size), "section-name string table");
    // A string table ends with a zero byte, so a name appended to it starts right after.
    if (names_.back() != '\0') {
        throw write_error(
            "is damaged: its section-name string table does not end with a zero byte");
    }

    // The loop stops at the first section whose name, type and first bytes match. Only the first
    // `sizeof RUNNER_NOTE` bytes are compared, so a longer note section can still match.
    for (std::size_t index = 0; index < sections_.size() && !runner_note_; ++index) {
        const auto& section = sections_[index];
        if (section.sh_type != SHT_NOTE || section.sh_size < sizeof RUNNER_NOTE ||
            section_name(index) != RUNNER_NOTE_SECTION) {
            continue;
        }
        const std::string note =
            expect(reader.bytes(section.sh_offset, sizeof RUNNER_NOTE), "runner note");
        runner_note_ = std::memcmp(note.data(), &RUNNER_NOTE, sizeof RUNNER_NOTE) == 0;
    }
}

// `offset < names_.size()`, together with the zero byte that ends `names_`, keeps `c_str() +
// offset` on a terminated string. For example, with a table "\0.text\0" and sh_name 1, the result
// is ".text".
std::string runner_elf::section_name(std::size_t index) const {
    const auto offset = sections_[index].sh_name;
    if (offset >= names_.size()) {
        throw write_error("is damaged: the name of section " + std::to_string(index) +
                          " lies outside the string table");
    }
    return std::string(names_.c_str() + offset);
}

// The name of every section is read, so a bad sh_name in any section throws here.
std::vector<std::size_t> runner_elf::payload_sections() const {
    std::vector<std::size_t> found;
    for (std::size_t index = 0; index < sections_.size(); ++index) {
        const std::string name = section_name(index);
        if (name == RESOURCE_SECTION_NAME || name == DIGEST_SECTION_NAME) found.push_back(index);
    }
    return found;
}

std::uint64_t runner_elf::end_of_contents(std::size_t first_skipped_section) const {
    std::uint64_t end = sizeof(Elf64_Ehdr);
    if (!segments_.empty()) {
        // The end of the program header table: e_phoff plus the count times 56 bytes.
        end = std::max(end, header_.e_phoff + segments_.size() * sizeof(Elf64_Phdr));
    }
    for (std::size_t index = 0; index < sections_.size(); ++index) {
        const auto& section = sections_[index];
        // Sections from `first_skipped_section` on, which are the payload's place, do not count.
        // For example, a section at 0x1000 of size 0x200 raises the end to 0x1200.
        if (section.sh_type != SHT_NOBITS && index < first_skipped_section) {
            end = std::max(end, section.sh_offset + section.sh_size);
        }
    }
    // Segments count whatever `first_skipped_section` is, so bytes that loading uses always stay
    // within the end.
    for (const auto& segment : segments_) end = std::max(end, segment.p_offset + segment.p_filesz);
    return end;
}

}  // namespace sw

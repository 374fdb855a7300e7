#include "sw/elf_section.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace sw::detail {
namespace {

// Section flags that only a processor or an operating system can give meaning to.
constexpr Elf64_Xword SPECIFIC_SECTION_FLAGS = 0xF0000000u;

std::optional<Elf64_Shdr> read_section_header(const byte_source& image,
                                              const Elf64_Ehdr& file_header, std::uint64_t index) {
    const auto position =
        checked_end(file_header.e_shoff, index * sizeof(Elf64_Shdr), MAX_FILE_OFFSET);
    Elf64_Shdr header;
    if (!position || !image.read(*position, &header, sizeof header)) return std::nullopt;
    return header;
}

}  // namespace

namespace {

// The search of locate_section; with `any_kind`, a section of any type, size and flags matches.
named_section search_sections(const byte_source& image, std::string_view name, bool any_kind) {
    const auto fails = [](section_search result) { return named_section{{result}}; };
    unsigned char ident[EI_NIDENT];
    if (!image.read(0, ident, sizeof ident)) return fails(section_search::not_elf);
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return fails(section_search::not_elf);
    if (ident[EI_CLASS] == ELFCLASS32) return fails(section_search::elf32);
    if (ident[EI_CLASS] != ELFCLASS64) return fails(section_search::not_elf64);
    // The headers are read as this machine's structs, which only a little-endian file matches.
    if (ident[EI_DATA] != ELFDATA2LSB) return fails(section_search::not_little_endian);

    Elf64_Ehdr file_header;
    if (!image.read(0, &file_header, sizeof file_header)) return fails(section_search::damaged);
    if (file_header.e_shentsize != sizeof(Elf64_Shdr)) return fails(section_search::damaged);
    // The section-name table is one of the sections, and every name lies inside it.
    if (file_header.e_shstrndx >= file_header.e_shnum) return fails(section_search::no_section);
    const auto names = read_section_header(image, file_header, file_header.e_shstrndx);
    if (!names) return fails(section_search::damaged);

    // The name with its terminating zero byte, or as much of it as the table holds.
    std::string stored(name.size() + 1, '\0');
    for (auto index = static_cast<std::uint64_t>(file_header.e_shnum); index-- > 0;) {
        const auto header = read_section_header(image, file_header, index);
        if (!header) return fails(section_search::damaged);
        const bool kind_fits = header->sh_size != 0 && header->sh_type == SHT_PROGBITS &&
                               (header->sh_flags & SPECIFIC_SECTION_FLAGS) == 0;
        if (!kind_fits && !any_kind) continue;
        if (header->sh_name >= names->sh_size) return fails(section_search::damaged);
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(stored.size(), names->sh_size - header->sh_name));
        const auto position = checked_end(names->sh_offset, header->sh_name, MAX_FILE_OFFSET);
        if (!position || !image.read(*position, stored.data(), length)) {
            return fails(section_search::damaged);
        }
        if (length == stored.size() && std::string_view(stored).substr(0, name.size()) == name &&
            stored.back() == '\0') {
            return {{section_search::found, header->sh_offset, header->sh_size}, kind_fits};
        }
    }
    return fails(section_search::no_section);
}

}  // namespace

section_location locate_section(const byte_source& image, std::string_view name) {
    return search_sections(image, name, false).location;
}

named_section find_named_section(const byte_source& image, std::string_view name) {
    return search_sections(image, name, true);
}

}  // namespace sw::detail

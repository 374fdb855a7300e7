#include "sw/elf_section.h"

#include <algorithm>
#include <string>

#include "sw/elf_reader.h"

namespace sw::detail {
namespace {

// Section flags that only a processor or an operating system can give meaning to.
constexpr Elf64_Xword SPECIFIC_SECTION_FLAGS = 0xF0000000u;

section_search search_result(elf_fault fault) {
    switch (fault) {
        case elf_fault::not_elf:
            return section_search::not_elf;
        case elf_fault::elf32:
            return section_search::elf32;
        case elf_fault::not_elf64:
            return section_search::not_elf64;
        case elf_fault::not_little_endian:
            return section_search::not_little_endian;
        case elf_fault::none:
        case elf_fault::entry_size:
        case elf_fault::outside:
        case elf_fault::unreadable:
            break;
    }
    return section_search::damaged;
}

// The search of locate_section; with `any_kind`, a section of any type, size and flags matches.
named_section search_sections(const byte_source& image, std::string_view name, bool any_kind) {
    const auto fails = [](section_search result) { return named_section{{result}}; };
    const elf_reader file(image);
    if (file.fault() != elf_fault::none) return fails(search_result(file.fault()));
    const Elf64_Ehdr& file_header = file.header();
    if (!file.section_entries_fit()) return fails(section_search::damaged);
    // The section-name table is one of the sections, and every name lies inside it.
    if (file_header.e_shstrndx >= file_header.e_shnum) return fails(section_search::no_section);
    const auto names = file.section_header(file_header.e_shstrndx);
    if (!names) return fails(section_search::damaged);

    for (auto index = static_cast<std::uint64_t>(file_header.e_shnum); index-- > 0;) {
        const auto header = file.section_header(index);
        if (!header) return fails(section_search::damaged);
        const Elf64_Shdr& section = header.value;
        const bool kind_fits = section.sh_size != 0 && section.sh_type == SHT_PROGBITS &&
                               (section.sh_flags & SPECIFIC_SECTION_FLAGS) == 0;
        if (!kind_fits && !any_kind) continue;
        if (section.sh_name >= names.value.sh_size) return fails(section_search::damaged);
        // The name with its terminating zero byte, or as much of it as the table holds.
        const auto position = checked_end(names.value.sh_offset, section.sh_name, MAX_FILE_OFFSET);
        const auto stored =
            position
                ? file.bytes(*position, std::min<std::uint64_t>(
                                            name.size() + 1, names.value.sh_size - section.sh_name))
                : elf_part<std::string>{elf_fault::outside};
        if (!stored) return fails(section_search::damaged);
        if (stored.value.size() == name.size() + 1 &&
            std::string_view(stored.value).substr(0, name.size()) == name &&
            stored.value.back() == '\0') {
            return {{section_search::found, section.sh_offset, section.sh_size}, kind_fits};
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

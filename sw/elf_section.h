#pragma once

// Finding a section of an ELF64 file by name, reading the file header and the section header
// table as the file gives them through the one ELF reader (sw/elf_reader.h), which checks every
// offset against its bound.

#include <cstdint>
#include <string_view>

#include "sw/byte_source.h"

namespace sw::detail {

enum class section_search {
    found,
    not_elf,
    // A 32-bit ELF file.
    elf32,
    // An ELF file of a class other than 32 or 64 bits.
    not_elf64,
    // A big-endian file, or one of an unknown data encoding.
    not_little_endian,
    // The file header, the section header table or a section name cannot be read in full.
    damaged,
    // No qualifying section, or no section-name table to find one by.
    no_section,
};

struct section_location {
    section_search result = section_search::no_section;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The last section in table order named `name` whose type is SHT_PROGBITS, whose size is not 0
// and whose flags have none of the bits 0xF0000000: where its bytes lie in `image`. The checks
// come in a fixed order: identification, class, data encoding, section header size, name table
// index within the section count, then for each header from the last to the first its type, size
// and flags and its name within the bounds of the name table. A header or name that cannot be read
// ends the search: the table is not trusted past a fault.
section_location locate_section(const byte_source& image, std::string_view name);

// The last section in table order named `name`, whatever its type, size and flags; found with
// `kind_fits` false unless it would qualify for locate_section.
struct named_section {
    section_location location;
    bool kind_fits = false;
};
named_section find_named_section(const byte_source& image, std::string_view name);

}  // namespace sw::detail

#pragma once

// ELF files built by hand from the <elf.h> structs, for tests and fuzz targets that need an
// executable file with chosen sections in it.

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tar_builder.h"

namespace test_support {

// A section of a hand-built ELF file.
struct elf_section {
    std::string name;
    Elf64_Word type = SHT_PROGBITS;
    Elf64_Xword flags = 0;
    std::string data;
};

struct elf_image {
    std::string bytes;
    std::vector<std::uint64_t> data_offsets;  // file offset of each section's data, in order
};

// The file header of a little-endian executable of the class of `Ehdr`, without sections.
template <typename Ehdr, typename Shdr>
Ehdr elf_file_header(unsigned char elf_class, decltype(Ehdr::e_machine) machine) {
    Ehdr file_header{};
    std::memcpy(file_header.e_ident, ELFMAG, SELFMAG);
    file_header.e_ident[EI_CLASS] = elf_class;
    file_header.e_ident[EI_DATA] = ELFDATA2LSB;
    file_header.e_ident[EI_VERSION] = EV_CURRENT;
    file_header.e_type = ET_EXEC;
    file_header.e_machine = machine;
    file_header.e_version = EV_CURRENT;
    file_header.e_ehsize = sizeof(Ehdr);
    file_header.e_shentsize = sizeof(Shdr);
    return file_header;
}

// A valid tar archive with the one-byte member "trap". Placed right after the sections' data, it
// is indexed by a walk that runs past the end of its section instead of stopping there.
inline std::string trap_archive() {
    return tar::member("trap", '0', "T") + tar::end_blocks();
}

// An ELF64 file with a null section, `sections`, and the section-name table, in that order.
// Layout: file header, section header table, then the name table, the sections' data and the
// trap archive, unless `trap` is false. With `names_last` the name table comes last, its last name
// (that of the last section) then ending at the end of the file.
inline elf_image make_elf64(const std::vector<elf_section>& sections, bool names_last = false,
                            bool trap = true) {
    const std::size_t count = sections.size() + 2;
    std::string names(1, '\0');
    names += ".shstrtab";
    names += '\0';
    std::vector<Elf64_Word> name_offsets;
    for (const auto& section : sections) {
        name_offsets.push_back(static_cast<Elf64_Word>(names.size()));
        names += section.name;
        names += '\0';
    }

    auto file_header = elf_file_header<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, EM_X86_64);
    file_header.e_shoff = sizeof(Elf64_Ehdr);
    file_header.e_shnum = static_cast<Elf64_Half>(count);
    file_header.e_shstrndx = static_cast<Elf64_Half>(count - 1);

    std::uint64_t position = sizeof(Elf64_Ehdr) + count * sizeof(Elf64_Shdr);
    std::uint64_t names_offset = position;
    if (!names_last) position += names.size();
    elf_image image;
    std::vector<Elf64_Shdr> headers(count);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto& header = headers[i + 1];
        header.sh_name = name_offsets[i];
        header.sh_type = sections[i].type;
        header.sh_flags = sections[i].flags;
        header.sh_offset = position;
        header.sh_size = sections[i].data.size();
        header.sh_addralign = 1;
        image.data_offsets.push_back(position);
        position += sections[i].data.size();
    }
    const std::string after_sections = trap ? trap_archive() : "";
    position += after_sections.size();
    if (names_last) names_offset = position;
    auto& names_header = headers[count - 1];
    names_header.sh_name = 1;
    names_header.sh_type = SHT_STRTAB;
    names_header.sh_offset = names_offset;
    names_header.sh_size = names.size();
    names_header.sh_addralign = 1;

    auto append = [&](const void* data, std::size_t size) {
        image.bytes.append(static_cast<const char*>(data), size);
    };
    append(&file_header, sizeof file_header);
    for (const auto& header : headers) append(&header, sizeof header);
    if (!names_last) image.bytes += names;
    for (const auto& section : sections) image.bytes += section.data;
    image.bytes += after_sections;
    if (names_last) image.bytes += names;
    return image;
}

// The file header of a 32-bit ELF executable, enough to be recognised as one.
inline std::string make_elf32() {
    const auto file_header = elf_file_header<Elf32_Ehdr, Elf32_Shdr>(ELFCLASS32, EM_386);
    return std::string(reinterpret_cast<const char*>(&file_header), sizeof file_header);
}

}  // namespace test_support

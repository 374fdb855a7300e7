// Fuzz target: the input is the content of the ".blobres" section of a well-formed ELF64 file,
// so every input reaches the archive walk. Only the index is built; nothing is extracted.
//
// A valid tar member stands right after the section, before the section-name table: a walk that
// ran past the section's end would index it, and the index checks would catch that.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

constexpr char section_names[] = "\0.shstrtab\0.blobres";
constexpr Elf64_Word shstrtab_name = 1;
constexpr Elf64_Word blobres_name = 11;

// A GNU tar member "trap" of one byte, with a correct checksum, then its data block.
std::string trap_member() {
    using header = fuzz::reader::TARFileHeader;
    header block{};
    std::memcpy(block.name, "trap", 4);
    std::memcpy(block.mode, "0000644", 7);
    std::memcpy(block.size, "00000000001", 11);
    block.typeflag = '0';
    std::memcpy(block.magic, "ustar ", 6);
    std::memcpy(block.version, " ", 2);
    std::memset(block.chksum, ' ', sizeof block.chksum);
    unsigned sum = 0;
    for (const unsigned char byte : std::string_view(reinterpret_cast<const char*>(&block), 512)) {
        sum += byte;
    }
    std::snprintf(block.chksum, sizeof block.chksum, "%06o", sum);
    std::string member(reinterpret_cast<const char*>(&block), sizeof block);
    member += 'T';
    member.resize(2 * sizeof block, '\0');
    return member;
}

// File header, section header table (null, ".blobres", ".shstrtab"), the section's bytes, the
// trap member and the section-name table, in this order.
std::string elf_around(std::string_view section) {
    static const std::string trap = trap_member();
    constexpr std::uint64_t table_offset = sizeof(Elf64_Ehdr);
    constexpr std::uint64_t section_offset = table_offset + 3 * sizeof(Elf64_Shdr);

    Elf64_Ehdr file_header{};
    std::memcpy(file_header.e_ident, ELFMAG, SELFMAG);
    file_header.e_ident[EI_CLASS] = ELFCLASS64;
    file_header.e_ident[EI_DATA] = ELFDATA2LSB;
    file_header.e_ident[EI_VERSION] = EV_CURRENT;
    file_header.e_type = ET_EXEC;
    file_header.e_machine = EM_X86_64;
    file_header.e_version = EV_CURRENT;
    file_header.e_ehsize = sizeof(Elf64_Ehdr);
    file_header.e_shoff = table_offset;
    file_header.e_shentsize = sizeof(Elf64_Shdr);
    file_header.e_shnum = 3;
    file_header.e_shstrndx = 2;

    Elf64_Shdr headers[3] = {};
    headers[1].sh_name = blobres_name;
    headers[1].sh_type = SHT_PROGBITS;
    headers[1].sh_offset = section_offset;
    headers[1].sh_size = section.size();
    headers[1].sh_addralign = 1;
    headers[2].sh_name = shstrtab_name;
    headers[2].sh_type = SHT_STRTAB;
    headers[2].sh_offset = section_offset + section.size() + trap.size();
    headers[2].sh_size = sizeof section_names;
    headers[2].sh_addralign = 1;

    std::string image(reinterpret_cast<const char*>(&file_header), sizeof file_header);
    image.append(reinterpret_cast<const char*>(headers), sizeof headers);
    image += section;
    image += trap;
    image.append(section_names, sizeof section_names);
    // The locator reads 63 bytes for a name; zero bytes keep the last name's read inside the file.
    image.append(64, '\0');
    return image;
}

// Walks the archive `section` inside the host ELF file and checks the index.
void check_walk(std::string_view section) {
    static fuzz::memory_file image;
    const std::string bytes = elf_around(section);
    image.assign(bytes);

    // The host is sound: the locator finds the section whenever it is not empty.
    if (!section.empty()) {
        unsigned long found_size = 0;
        fuzz::require(
            fuzz::reader::resource_section(image.path(), nullptr, &found_size, nullptr) == 0 &&
                found_size == section.size(),
            "the locator finds the fuzzer's bytes as the section");
    }
    const fuzz::reader payload(image.path());
    fuzz::check_index(payload, bytes.size());
}

}  // namespace

// The bytes as they are, then with every header's checksum made right.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view section(reinterpret_cast<const char*>(data), size);
    check_walk(section);
    const std::string repaired = fuzz::with_repaired_checksums(std::string(section), 0, size);
    if (repaired != section) check_walk(repaired);
    return 0;
}

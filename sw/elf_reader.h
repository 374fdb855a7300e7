#pragma once

// The one reader of ELF64 files, for the runner's section locator, pack's writer and pack's look
// at the programs it packs: the identification and the file header, the section and program
// header tables, the dynamic section, and strings, each offset checked against the file's size
// before it is read. It reports every fault as an elf_fault value and throws nothing; what a fault
// means to the caller (refuse the file, take it as no program) is the caller's to say.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sw/byte_source.h"

namespace sw::detail {

// Why (a part of) an ELF file cannot be read, in the order the reader finds out.
enum class elf_fault {
    none,
    // Shorter than the identification bytes, or without the ELF magic.
    not_elf,
    elf32,
    // A class other than 32 or 64 bits.
    not_elf64,
    // Big-endian or of an unknown data encoding: the headers are read as this machine's structs,
    // which only a little-endian file matches.
    not_little_endian,
    // A header table whose entries are not the size of the 64-bit structs.
    entry_size,
    // The part lies, wholly or in part, past the end of the file, or its offset overflows.
    outside,
    // The part lies inside the file's size, but its bytes could not be read: the file became
    // shorter, or reading failed.
    unreadable,
};

// A part of the file as read, or why it could not be.
template <typename Value>
struct elf_part {
    elf_fault fault = elf_fault::none;
    Value value{};

    explicit operator bool() const { return fault == elf_fault::none; }
};

// A string read from the file: the bytes before the first zero byte, and whether there was one
// within the bytes read.
struct elf_string {
    std::string text;
    bool terminated = false;
};

class elf_reader {
  public:
    // Reads and checks the identification and the file header of `file`, whose size is that of
    // the source, or `size` where the caller knows it (every part must lie below it).
    explicit elf_reader(const byte_source& file);
    elf_reader(const byte_source& file, std::uint64_t size);

    // The fault of the identification or the file header; the other functions are for a reader
    // without one.
    elf_fault fault() const { return fault_; }
    const Elf64_Ehdr& header() const { return header_; }

    // Whether [offset, offset + length) lies inside the file.
    bool contains(std::uint64_t offset, std::uint64_t length) const;
    // Reads exactly `length` bytes at `offset`.
    elf_fault read(std::uint64_t offset, void* buffer, std::size_t length) const;
    // The same bytes as a string, or a struct of the file's.
    elf_part<std::string> bytes(std::uint64_t offset, std::uint64_t length) const;
    template <typename Struct>
    elf_part<Struct> read_struct(std::uint64_t offset) const {
        elf_part<Struct> part;
        part.fault = read(offset, &part.value, sizeof part.value);
        return part;
    }

    // Whether the section header table's entries are the size of Elf64_Shdr.
    bool section_entries_fit() const { return header_.e_shentsize == sizeof(Elf64_Shdr); }
    // Entry `index` of the section header table, within the count or beyond it.
    elf_part<Elf64_Shdr> section_header(std::uint64_t index) const;
    // The e_shnum entries of the section header table.
    elf_part<std::vector<Elf64_Shdr>> section_headers() const;
    // The e_phnum entries of the program header table.
    elf_part<std::vector<Elf64_Phdr>> program_headers() const;

    // The file offset of the virtual address `address`, through the loadable segments among
    // `segments`, as the dynamic linker finds the bytes that an address of the dynamic section
    // names; nothing when no segment holds it in the file.
    static std::optional<std::uint64_t> file_offset(const std::vector<Elf64_Phdr>& segments,
                                                    std::uint64_t address);
    // The entries of the dynamic section that the first PT_DYNAMIC segment among `segments`
    // holds, up to the first DT_NULL, as far as they can be read.
    std::vector<Elf64_Dyn> dynamic_entries(const std::vector<Elf64_Phdr>& segments) const;
    // The string at `offset`, of at most `max_length` bytes and none past the end of the file.
    elf_part<elf_string> string_at(std::uint64_t offset, std::uint64_t max_length) const;

  private:
    // The `count` entries of a header table at `offset`, each of `entry_size` bytes.
    template <typename Entry>
    elf_part<std::vector<Entry>> table(std::uint64_t offset, std::uint64_t count,
                                       std::uint64_t entry_size) const;

    const byte_source& file_;
    std::uint64_t size_;
    elf_fault fault_ = elf_fault::none;
    Elf64_Ehdr header_{};
};

}  // namespace sw::detail

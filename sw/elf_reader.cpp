/*
 * Implements the bounded ELF64 reader. The constructor reads the identification bytes and the file
 * header once and records a fault, which callers check before they use anything else. Every read
 * passes through contains, which bounds offset plus length by the given size or the source's size.
 * Bytes past that bound report outside, and bytes the source cannot deliver report unreadable.
 * Tables, dynamic entries and strings are built on read and read_struct and come back as elf_part
 * values with no exceptions.
 */
#include "sw/elf_reader.h"

#include <algorithm>
#include <cstring>

#include "sw/file_access.h"

namespace sw::detail {

// With no known size, MAX_FILE_OFFSET is the bound, so only overflow or the source's own failure
// stops a read.
elf_reader::elf_reader(const byte_source& file)
    : elf_reader(file, file.size().value_or(MAX_FILE_OFFSET)) {}

elf_reader::elf_reader(const byte_source& file, std::uint64_t size) : file_(file), size_(size) {
    unsigned char ident[EI_NIDENT];
    // Magic, class and encoding are checked in that order, and the header is read only after all
    // three pass; otherwise header_ stays zeroed.
    if (read(0, ident, sizeof ident) != elf_fault::none ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
        fault_ = elf_fault::not_elf;
    } else if (ident[EI_CLASS] == ELFCLASS32) {
        fault_ = elf_fault::elf32;
    } else if (ident[EI_CLASS] != ELFCLASS64) {
        fault_ = elf_fault::not_elf64;
    } else if (ident[EI_DATA] != ELFDATA2LSB) {
        fault_ = elf_fault::not_little_endian;
    } else {
        // A file of just the identification bytes passes the checks above but fails here, since
        // the 64-byte header lies outside it.
        fault_ = read(0, &header_, sizeof header_);
    }
}

bool elf_reader::contains(std::uint64_t offset, std::uint64_t length) const {
    return checked_end(offset, length, size_).has_value();
}

elf_fault elf_reader::read(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (!contains(offset, length)) return elf_fault::outside;
    return file_.read(offset, buffer, length) ? elf_fault::none : elf_fault::unreadable;
}

elf_part<std::string> elf_reader::bytes(std::uint64_t offset, std::uint64_t length) const {
    elf_part<std::string> part;
    if (!contains(offset, length)) {
        part.fault = elf_fault::outside;
        return part;
    }
    part.value.resize(static_cast<std::size_t>(length));
    part.fault = read(offset, part.value.data(), part.value.size());
    return part;
}

elf_part<Elf64_Shdr> elf_reader::section_header(std::uint64_t index) const {
    if (!section_entries_fit()) return {elf_fault::entry_size};
    // For example, index 3 with e_shoff 4096 gives 4288, and read_struct then checks that the 64
    // bytes there lie inside the file.
    const auto position = checked_end(header_.e_shoff, index * sizeof(Elf64_Shdr), size_);
    if (!position) return {elf_fault::outside};
    return read_struct<Elf64_Shdr>(*position);
}

template <typename Entry>
elf_part<std::vector<Entry>> elf_reader::table(std::uint64_t offset, std::uint64_t count,
                                               std::uint64_t entry_size) const {
    elf_part<std::vector<Entry>> part;
    // A size mismatch is reported before anything is allocated or read.
    if (entry_size != sizeof(Entry)) {
        part.fault = elf_fault::entry_size;
        return part;
    }
    // Both counts are 16-bit header fields, so at most 65535 entries are allocated before the read
    // checks the whole span.
    part.value.resize(static_cast<std::size_t>(count));
    part.fault = read(offset, part.value.data(), part.value.size() * sizeof(Entry));
    return part;
}

elf_part<std::vector<Elf64_Shdr>> elf_reader::section_headers() const {
    return table<Elf64_Shdr>(header_.e_shoff, header_.e_shnum, header_.e_shentsize);
}

elf_part<std::vector<Elf64_Phdr>> elf_reader::program_headers() const {
    return table<Elf64_Phdr>(header_.e_phoff, header_.e_phnum, header_.e_phentsize);
}

std::optional<std::uint64_t> elf_reader::file_offset(const std::vector<Elf64_Phdr>& segments,
                                                     std::uint64_t address) {
    for (const auto& segment : segments) {
        // The subtraction follows the >= test, so it cannot wrap. Only file bytes (p_filesz)
        // count: vaddr 0x1000 at offset 0x800 maps address 0x1010 to 0x810.
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
            address - segment.p_vaddr < segment.p_filesz) {
            return segment.p_offset + (address - segment.p_vaddr);
        }
    }
    return std::nullopt;
}

std::vector<Elf64_Dyn> elf_reader::dynamic_entries(const std::vector<Elf64_Phdr>& segments) const {
    std::vector<Elf64_Dyn> entries;
    const auto dynamic = std::find_if(segments.begin(), segments.end(), [](const auto& segment) {
        return segment.p_type == PT_DYNAMIC;
    });
    if (dynamic == segments.end()) return entries;
    // A trailing partial entry is dropped: a p_filesz of 40 gives two 16-byte entries.
    const std::uint64_t count = dynamic->p_filesz / sizeof(Elf64_Dyn);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto position = checked_end(dynamic->p_offset, i * sizeof(Elf64_Dyn), size_);
        if (!position) break;
        const auto entry = read_struct<Elf64_Dyn>(*position);
        if (!entry || entry.value.d_tag == DT_NULL) break;
        entries.push_back(entry.value);
    }
    return entries;
}

elf_part<elf_string> elf_reader::string_at(std::uint64_t offset, std::uint64_t max_length) const {
    elf_part<elf_string> part;
    // Checked first so that size_ - offset below cannot wrap.
    if (offset >= size_) {
        part.fault = elf_fault::outside;
        return part;
    }
    // The read is capped at the end of the file, so a string cut off by the end comes back with
    // terminated false rather than with a fault.
    const auto read_bytes = bytes(offset, std::min(max_length, size_ - offset));
    part.fault = read_bytes.fault;
    if (!read_bytes) return part;
    const auto end = read_bytes.value.find('\0');
    part.value.terminated = end != std::string::npos;
    // With no zero byte, npos keeps every byte that was read.
    part.value.text = read_bytes.value.substr(0, end);
    return part;
}

}  // namespace sw::detail

#pragma once

// The runner's ELF file as the writer of packaged runners reads it (sw/output_plan.h): its
// headers, its sections and their names, read through the one ELF reader (sw/elf_reader.h), and
// refused with a write_error where pack cannot attach a payload soundly.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sw/write_error.h"

namespace sw {

// The parts of the runner's ELF file that packing changes or must keep clear of, read through
// `fd`, whose size was `size` when it was opened. The constructor throws write_error with a reason
// that follows the file's name ("is not a 64-bit ELF file").
class runner_elf {
  public:
    runner_elf(int fd, std::uint64_t size);

    // Whether the file carries the note that marks a runner of this project (sw/runner_note.h).
    bool has_runner_note() const { return runner_note_; }

    std::uint64_t size() const { return size_; }
    const Elf64_Ehdr& header() const { return header_; }
    const std::vector<Elf64_Shdr>& sections() const { return sections_; }
    // The section-name string table, which ends with a zero byte.
    const std::string& names() const { return names_; }

    // The name of section `index`; throws write_error when it lies outside the string table.
    std::string section_name(std::size_t index) const;
    // The sections that hold a payload or its digest, in table order.
    std::vector<std::size_t> payload_sections() const;
    // The end of everything in the file that loading or the sections before
    // `first_skipped_section` use: the headers, those sections' bytes and the segments.
    std::uint64_t end_of_contents(std::size_t first_skipped_section) const;

  private:
    std::uint64_t size_;
    Elf64_Ehdr header_;
    std::vector<Elf64_Shdr> sections_;
    std::vector<Elf64_Phdr> segments_;
    std::string names_;
    bool runner_note_ = false;
};

}  // namespace sw

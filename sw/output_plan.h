#pragma once

// Where each part of a packaged runner lies: a copy of the runner executable with the payload in a
// new last ELF section ".blobres" (and its digest record in ".blobres.digest"), the section-name
// string table extended by those names, and a new section header table at the end; loading is
// untouched.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sw/payload_digest.h"
#include "sw/runner_elf.h"

namespace sw {

// Where each part of the output lies: the runner's bytes from 0 to `kept`, the extended
// section-name string table `names` (empty when the runner already has the names), the payload at
// `archive_offset`, for a digested form the digest record at `digest_offset`, and the section
// header table at `table_offset`. The payload's size is known only once it is written when it is
// compressed, so the offsets after it are set by `place`. A payload that the runner already
// carries (".blobres" and its digest section, the last sections) gives way to the new one. Throws
// write_error when the runner's sections do not allow it.
class output_plan {
  public:
    output_plan(const runner_elf& runner, payload_form form);

    // Sets the places after the payload of `payload_size` bytes, the digest record of
    // `record_size` bytes (see stored_record) and the section headers.
    void place(std::uint64_t payload_size, std::uint64_t record_size);

    // The new file header and section header table, as bytes; valid after `place`.
    std::string header_bytes() const;
    std::string section_table_bytes() const;

    payload_form form;
    std::uint64_t kept;
    std::string names;
    std::uint64_t archive_offset;
    std::uint64_t digest_offset = 0;
    std::uint64_t table_offset = 0;
    Elf64_Ehdr header;
    std::vector<Elf64_Shdr> sections;

  private:
    Elf64_Word payload_name_ = 0;
    Elf64_Word digest_name_ = 0;
    std::size_t kept_sections_ = 0;
};

}  // namespace sw

#pragma once

// The writer of packaged runners: a copy of the runner executable with the payload archive in a
// new last ELF section ".blobres", and the archive itself in the layout that the runner unpacks
// (sw/payload_layout.h). The output is the runner's bytes as they are, the section-name string
// table extended by ".blobres", the archive, and a new section header table at the end; loading
// is untouched. Large inputs are copied by the kernel where it can (copy_file_range), so packing
// costs little more than copying the installer once.

#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sw/file_access.h"
#include "sw/payload_digest.h"

namespace sw {

// Why a packaged runner cannot be written: a sentence about the input or the output.
class write_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The members of a payload in the runner's layout: "./VirdPlugin.Installer/" (a directory, mode
// 0775), then the installer (0775) and optionally the runtime library (0755).
struct payload_member {
    std::string name;  // the member name, "./VirdPlugin.Installer/..."
    unsigned mode;
    std::uint64_t size;
};
std::vector<payload_member> packaged_members(const std::string& installer_name,
                                             std::uint64_t installer_size, bool with_runtime,
                                             std::uint64_t runtime_size);

// The size of the archive of the work directory and `members`: the headers, the data in whole
// blocks, and at least two zero blocks, filled up to whole records.
std::uint64_t packaged_archive_size(const std::vector<payload_member>& members);

class output_file;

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

// Writes a payload into the output: the archive's bytes as they are given, either as they are or
// compressed as one zstd frame (content size, checksum, a window of at most 8 MiB) by worker
// threads, and the digest of every byte that lands in the section.
class payload_encoder {
  public:
    // `archive_size` is the size of the archive that will be written, in the frame's header.
    payload_encoder(output_file& output, payload_form form, int level, std::uint64_t archive_size);
    ~payload_encoder();
    payload_encoder(const payload_encoder&) = delete;
    payload_encoder& operator=(const payload_encoder&) = delete;

    void write(std::string_view bytes);
    // Copies `length` bytes of `source_fd` from `source_offset` on; false when it ended first.
    bool copy(int source_fd, std::uint64_t source_offset, std::uint64_t length);
    // Zero bytes until `archive_size` bytes were written in all.
    void pad_to_end();
    // Ends the payload and returns its record; the digest covers what was stored.
    digest_record finish();

  private:
    void compress(std::string_view bytes, bool last);

    output_file& output_;
    payload_form form_;
    int level_;
    std::uint64_t archive_size_;
    std::uint64_t written_ = 0;
    std::uint64_t start_;
    struct compressor;
    std::unique_ptr<compressor> compressor_;
    digest_state digest_;
};

// The default compression level for an archive of `archive_size` bytes: DEFAULT_LEVEL, and
// LARGE_ARCHIVE_LEVEL from LARGE_ARCHIVE_SIZE on, so that packing a large installer does not take
// minutes. See docs/payload-forms.md for the measurements behind them.
inline constexpr int DEFAULT_LEVEL = 19;
inline constexpr int LARGE_ARCHIVE_LEVEL = 3;
inline constexpr std::uint64_t LARGE_ARCHIVE_SIZE = std::uint64_t{16} << 20;
inline constexpr int MAX_LEVEL = 22;
int default_level(std::uint64_t archive_size);

// The output file, written from start to end through `fd`.
class output_file {
  public:
    explicit output_file(int fd) : fd_(fd) {}

    std::uint64_t offset() const { return offset_; }
    int fd() const { return fd_; }
    void write(std::string_view bytes);
    // Zero bytes up to `offset`.
    void pad_to(std::uint64_t offset);
    // Copies `length` bytes of `source_fd` from `source_offset` on, in the kernel where it can
    // (detail::copy_bytes), so packing costs little more than copying the installer once. False
    // when the source ended first; throws std::system_error when a write or read fails.
    bool copy(int source_fd, std::uint64_t source_offset, std::uint64_t length);

  private:
    int fd_;
    std::uint64_t offset_ = 0;
    // Not every file system or kernel copies between the inputs and the output in the kernel; a
    // way refused once is not tried again.
    detail::copy_method method_ = detail::copy_method::copy_file_range;
};

}  // namespace sw

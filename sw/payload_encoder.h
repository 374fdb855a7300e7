#pragma once

// The payload as it lands in the packaged runner's section: the archive's bytes stored as they
// are or compressed as one zstd frame, with the digest of what is stored.

#include <cstdint>
#include <memory>
#include <string_view>

#include "sw/output_file.h"
#include "sw/payload_digest.h"

namespace sw {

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

}  // namespace sw

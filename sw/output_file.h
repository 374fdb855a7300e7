#pragma once

// The packaged runner's file as the writer fills it, from start to end.

#include <cstdint>
#include <string_view>

#include "sw/file_access.h"

namespace sw {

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

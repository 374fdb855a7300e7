#pragma once

// Where the payload reader's bytes come from: an open file in the runner, a buffer in tests. The
// ELF reader and the archive walk read through this seam only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "sw/file_access.h"

namespace sw::detail {

class byte_source {
  public:
    virtual ~byte_source() = default;

    // Reads exactly `length` bytes at `offset`; false on an error or when the bytes end first.
    virtual bool read(std::uint64_t offset, void* buffer, std::size_t length) const = 0;

    // The number of bytes, or nothing when it cannot be told.
    virtual std::optional<std::uint64_t> size() const = 0;

    // The open file that holds the bytes at their offsets, or -1 when they are not in one.
    virtual int descriptor() const { return -1; }
};

// An open file, read with positioned reads; the descriptor stays the caller's.
class file_source final : public byte_source {
  public:
    explicit file_source(int fd) : fd_(fd) {}

    bool read(std::uint64_t offset, void* buffer, std::size_t length) const override {
        return read_exact(fd_, offset, buffer, length);
    }
    std::optional<std::uint64_t> size() const override { return file_size(fd_); }
    int descriptor() const override { return fd_; }

  private:
    int fd_;
};

// Bytes in memory, which must outlive the source.
class buffer_source final : public byte_source {
  public:
    explicit buffer_source(std::string_view bytes) : bytes_(bytes) {}

    bool read(std::uint64_t offset, void* buffer, std::size_t length) const override {
        if (!checked_end(offset, length, bytes_.size())) return false;
        std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    std::optional<std::uint64_t> size() const override { return bytes_.size(); }

  private:
    std::string_view bytes_;
};

}  // namespace sw::detail

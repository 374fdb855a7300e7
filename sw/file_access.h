#pragma once

// Byte access to files for the payload library: positioned reads, range checks for offsets taken
// from untrusted headers, and the copy of a byte range from one file into another. Nothing here
// knows about ELF or tar; files are written through sw/file_writer.h.

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sw::detail {

// An open file descriptor, closed when it goes out of scope.
class unique_fd {
  public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and reports the result, which matters for a file just written.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_;
};

inline unique_fd open_for_reading(const std::string& path) {
    return unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

inline std::optional<std::uint64_t> file_size(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

// offset + size when the sum neither overflows nor passes `bound`. Every offset and size read
// from a header goes through here before it is used.
inline std::optional<std::uint64_t> checked_end(std::uint64_t offset, std::uint64_t size,
                                                std::uint64_t bound) {
    if (size > bound || offset > bound - size) return std::nullopt;
    return offset + size;
}

// The largest file offset that the kernel accepts (off_t is signed).
inline constexpr std::uint64_t MAX_FILE_OFFSET = std::numeric_limits<off_t>::max();

// Reads exactly `length` bytes at `offset`; false on an error or when the file ends first.
inline bool read_exact(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    if (!checked_end(offset, length, MAX_FILE_OFFSET)) return false;
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

inline bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::write(fd, data, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// The ways copy_bytes copies, fastest first: in the kernel by copy_file_range; in the kernel by
// sendfile, which also copies between file systems where copy_file_range cannot; by reads and
// writes through this process.
enum class copy_method { copy_file_range, sendfile, read_write };

// How a copy ended; after `failed`, errno tells why.
enum class copy_end { complete, source_ended, failed };

// Copies `size` bytes of `from`, starting at `offset`, to the current position of `to`, the one
// way that byte ranges are copied between files. It starts with `method`, and a way that the files
// or the kernel refuse gives way to the next, which `method` keeps for the caller's next copy
// between the same kind of files. Reads and writes go through a bounded buffer, so memory does not
// grow with `size`: at 128 KiB it stays in the processor's cache, which copies faster than a
// larger one, and a run's peak memory differs by at most that much between a tiny payload and a
// huge one.
inline copy_end copy_bytes(int from, std::uint64_t offset, std::uint64_t size, int to,
                           copy_method& method) {
    // No byte lies past the largest offset.
    if (!checked_end(offset, size, MAX_FILE_OFFSET)) return copy_end::source_ended;
    // The kernel copies at most about 2 GiB a call.
    constexpr std::uint64_t KERNEL_CHUNK = std::uint64_t{1} << 30;
    constexpr std::uint64_t BUFFER_SIZE = std::uint64_t{1} << 17;
    std::vector<char> buffer;
    while (size > 0) {
        ssize_t copied = -1;
        if (method == copy_method::copy_file_range) {
            auto position = static_cast<loff_t>(offset);
            copied = ::copy_file_range(from, &position, to, nullptr,
                                       static_cast<std::size_t>(std::min(size, KERNEL_CHUNK)), 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EPERM)) {
                method = copy_method::sendfile;
                continue;
            }
        } else if (method == copy_method::sendfile) {
            auto position = static_cast<off_t>(offset);
            copied = ::sendfile(to, from, &position,
                                static_cast<std::size_t>(std::min(size, KERNEL_CHUNK)));
            if (copied < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                method = copy_method::read_write;
                continue;
            }
        } else {
            buffer.resize(static_cast<std::size_t>(std::min(size, BUFFER_SIZE)));
            copied = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (copied > 0 && !write_all(to, buffer.data(), static_cast<std::size_t>(copied))) {
                return copy_end::failed;
            }
        }
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return copy_end::failed;
        if (copied == 0) return copy_end::source_ended;
        offset += static_cast<std::uint64_t>(copied);
        size -= static_cast<std::uint64_t>(copied);
    }
    return copy_end::complete;
}

// copy_bytes from the fastest way on, for a caller that needs to know only whether the whole
// range was copied.
inline bool copy_range(int from, std::uint64_t offset, std::uint64_t size, int to) {
    copy_method method = copy_method::copy_file_range;
    return copy_bytes(from, offset, size, to, method) == copy_end::complete;
}

}  // namespace sw::detail

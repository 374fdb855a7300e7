#pragma once

// Byte access to files for the archive reader: positioned reads, range checks for offsets taken
// from untrusted headers, and the copy of a byte range into a file that replaces its destination
// in one step. Nothing here knows about ELF or tar.

#include <fcntl.h>
#include <sys/random.h>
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

#include "sw/temporary_files.h"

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

// The letters of a temporary file's random part, and how many it has.
inline constexpr std::string_view TEMPORARY_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t TEMPORARY_RANDOM_LENGTH = 8;

// Whether `name`, a file name without its folder, is that of a temporary file that
// create_temporary_beside makes: one that a run ended by SIGKILL or a power cut leaves behind.
inline bool is_temporary_name(std::string_view name) {
    constexpr std::size_t suffix = 1 + TEMPORARY_RANDOM_LENGTH;
    if (name.size() < 2 + suffix || name.front() != '.' || name[name.size() - suffix] != '.')
        return false;
    return name.substr(name.size() - TEMPORARY_RANDOM_LENGTH)
               .find_first_not_of(TEMPORARY_LETTERS) == std::string_view::npos;
}

// A new file next to `destination`, created exclusively (never an existing file or a link an
// attacker placed there) and for its owner only, whatever the umask: no other user can open it
// while it is being written, to put bytes of their own into a file that may be started later.
// Its name is "." + the destination's file name + "." + random letters, so a left-over file is
// recognisable (is_temporary_name). It is listed for removal by a signal that ends the process
// (sw/temporary_files.h) until it takes its name or is removed.
inline std::optional<std::pair<unique_fd, std::string>> create_temporary_beside(
    const std::string& destination) {
    const auto slash = destination.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "./" : destination.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (name.empty()) return std::nullopt;

    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        unsigned char random[TEMPORARY_RANDOM_LENGTH];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return std::nullopt;
        }
        std::string path = directory + "." + name + ".";
        for (const unsigned char byte : random)
            path += TEMPORARY_LETTERS[byte % TEMPORARY_LETTERS.size()];
        unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) {
            register_temporary_file(path);
            return std::pair{std::move(fd), std::move(path)};
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Gives the temporary file written through `to` at `temporary_path` (see create_temporary_beside)
// the mode `final_mode` and then the name `destination`, and hands back a read-only descriptor of
// it, opened before the rename and the writing one closed, so it stays on exactly these bytes
// whatever becomes of the name later. When any step fails the temporary file is removed and the
// descriptor is invalid.
inline unique_fd commit_temporary(unique_fd& to, const std::string& temporary_path,
                                  const std::string& destination, mode_t final_mode) {
    unique_fd written(::fchmod(to.get(), final_mode) == 0
                          ? ::open(temporary_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                          : -1);
    struct stat written_status, opened_status;
    const bool same_file = written && ::fstat(to.get(), &written_status) == 0 &&
                           ::fstat(written.get(), &opened_status) == 0 &&
                           written_status.st_dev == opened_status.st_dev &&
                           written_status.st_ino == opened_status.st_ino;
    const bool closed = to.close();
    if (same_file && closed && ::rename(temporary_path.c_str(), destination.c_str()) == 0) {
        forget_temporary_file(temporary_path);
        return written;
    }
    remove_temporary_file(temporary_path);
    return unique_fd();
}

// The mode of a plain create: 0666 less the umask.
inline mode_t created_file_mode() {
    // Reading the umask means setting it; it is put back at once (the runner has one thread).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Writes `size` bytes of the open file `source`, starting at `offset`, to `destination`, and hands
// back a read-only descriptor of the file written, or an invalid one when writing failed. The
// bytes go to a temporary file that is renamed over the destination only once complete, so the
// destination is either the earlier file or the whole new one: an installer still running from
// it is replaced rather than refused (ETXTBSY), and a symbolic link there is replaced, never
// followed. The file gets its final mode, `final_mode` or else that of a plain create (0666 less
// the umask), before it takes the destination's name, so the name never shows a file without it,
// not even to a run going on at the same time. The descriptor is opened on the temporary file
// before the rename and the writing one is closed, so it stays on exactly these bytes whatever
// becomes of the name later, and the file can be executed through it. A failed copy (a full
// disk, a file-size limit: EFBIG once SIGXFSZ is ignored) removes the temporary file.
inline unique_fd write_range_to_file_and_open(int source, std::uint64_t offset, std::uint64_t size,
                                              const std::string& destination,
                                              std::optional<mode_t> final_mode = std::nullopt) {
    if (!final_mode) final_mode = created_file_mode();
    auto temporary = create_temporary_beside(destination);
    if (!temporary) return unique_fd();
    auto& [to, temporary_path] = *temporary;
    if (!copy_range(source, offset, size, to.get())) {
        remove_temporary_file(temporary_path);
        return unique_fd();
    }
    return commit_temporary(to, temporary_path, destination, *final_mode);
}

// write_range_to_file_and_open for a caller that needs only to know whether it succeeded.
inline bool write_range_to_file(int source, std::uint64_t offset, std::uint64_t size,
                                const std::string& destination,
                                std::optional<mode_t> final_mode = std::nullopt) {
    return static_cast<bool>(
        write_range_to_file_and_open(source, offset, size, destination, final_mode));
}

}  // namespace sw::detail

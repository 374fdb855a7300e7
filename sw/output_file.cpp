/*
 * Writes the output file sequentially through positioned writes, keeping its own offset_. write
 * and pad_to advance it byte by byte; copy seeks the descriptor there and lets detail::copy_bytes
 * move the data, advancing offset_ only on a complete copy.
 */
#include "sw/output_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace sw {

void output_file::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_));
        // An interrupted write is retried; a write that puts nothing is thrown as ENOSPC so the
        // loop cannot spin.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::system_error(put < 0 ? errno : ENOSPC, std::generic_category());
        offset_ += static_cast<std::uint64_t>(put);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void output_file::pad_to(std::uint64_t offset) {
    constexpr std::size_t ZEROS_SIZE = 64 * 1024;
    static const std::string zeros(ZEROS_SIZE, '\0');
    while (offset_ < offset) {
        // Zeros come from one shared 64 KiB buffer, e.g. padding 100000 bytes writes 65536, then
        // 34464.
        write(std::string_view(zeros).substr(
            0, std::min<std::uint64_t>(offset - offset_, ZEROS_SIZE)));
    }
}

bool output_file::copy(int source_fd, std::uint64_t source_offset, std::uint64_t length) {
    // The copy writes at the file's position, which the positioned writes leave where it was.
    if (::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    switch (detail::copy_bytes(source_fd, source_offset, length, fd_, method_)) {
        case detail::copy_end::complete:
            offset_ += length;
            return true;
        case detail::copy_end::source_ended:
            // A short source leaves offset_ where it was, though some bytes may already be written
            // past it.
            return false;
        case detail::copy_end::failed:
            break;
    }
    throw std::system_error(errno, std::generic_category());
}

}  // namespace sw

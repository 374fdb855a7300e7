#pragma once

// Shared by the fuzz targets: the reader under test, the checks that every index it builds must
// pass, and the files the targets hand to it.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sw/elf_section.h"
#include "sw/file_access.h"
#include "sw/payload_digest.h"
#include "sw/resource_section.h"
#include "tests/support/tar_builder.h"

namespace fuzz {

using reader = sw::payload_reader;

// A broken promise of the reader: libFuzzer takes the abort for a crash and keeps the input.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: broken: %s\n", what);
    std::abort();
}

// What holds for the index of any input, whatever bytes it had: an invalid reader indexes
// nothing; a valid one lies inside the file, and every member's data lies inside the section,
// right after a header that starts on a block boundary of the archive.
inline void check_index(const reader& payload, std::uint64_t file_size) {
    if (!payload.valid()) {
        require(payload.blobs().empty(), "an invalid reader has an empty index");
        return;
    }
    const std::uint64_t section_begin = payload.section_offset();
    const auto section_end =
        sw::detail::checked_end(section_begin, payload.section_size(), file_size);
    require(section_end.has_value(), "the section of a valid reader lies inside the file");
    for (const auto& [key, member] : payload.blobs()) {
        require(member.path() == key, "a member is stored under its own key");
        require(member.data_offset() >= section_begin + reader::BLOCK_SIZE,
                "member data follows a header inside the section");
        require((member.data_offset() - section_begin) % reader::BLOCK_SIZE == 0,
                "member data starts on a block boundary of the archive");
        const auto data_end =
            sw::detail::checked_end(member.data_offset(), member.size(), *section_end);
        require(data_end.has_value(), "member data ends inside the section");
        require(&payload[key] == &member, "operator[] finds every indexed key");
    }
}

// `bytes` with the checksum of every 512-byte block inside [begin, begin + length) that is not all
// zero set as tar writes it. A mutation almost always breaks the checksum of the header it lands
// in, and the walk rejects such a header first; with the checksums made right again, the fuzzer
// reaches the checks behind that one. Data blocks change too, which does no harm.
inline std::string with_repaired_checksums(std::string bytes, std::uint64_t begin,
                                           std::uint64_t length) {
    // A section that does not lie in the bytes gives an invalid reader anyway.
    const auto end = sw::detail::checked_end(begin, length, bytes.size());
    if (!end) return bytes;
    for (std::uint64_t block = begin; *end - block >= reader::BLOCK_SIZE;
         block += reader::BLOCK_SIZE) {
        const char* bytes_of_block = bytes.data() + block;
        if (std::all_of(bytes_of_block, bytes_of_block + reader::BLOCK_SIZE,
                        [](char byte) { return byte == 0; })) {
            continue;
        }
        test_support::tar::set_checksum(bytes, block);
    }
    return bytes;
}

// `image` with its digest record, when it has a ".blobres" section and a digest section of one
// record, made to fit the payload's bytes as they are: the size and digest of what is stored. A
// mutation almost always breaks the digest, which the reader checks first; with it made right
// again, the fuzzer reaches the decoding and the walk behind it.
inline std::string with_repaired_digest(std::string image) {
    const sw::detail::buffer_source source(image);
    const auto payload = sw::detail::locate_section(source, sw::RESOURCE_SECTION_NAME);
    const auto digest = sw::detail::find_named_section(source, sw::DIGEST_SECTION_NAME);
    if (payload.result != sw::detail::section_search::found ||
        digest.location.result != sw::detail::section_search::found ||
        (digest.location.size != sw::DIGEST_RECORD_V1_SIZE &&
         digest.location.size != sizeof(sw::digest_record)) ||
        !sw::detail::checked_end(digest.location.offset, digest.location.size, image.size()) ||
        !sw::detail::checked_end(payload.offset, payload.size, image.size())) {
        return image;
    }
    const auto stored_digest =
        sw::digest_of(std::string_view(image).substr(payload.offset, payload.size));
    sw::digest_record record{};
    const auto record_size = static_cast<std::size_t>(digest.location.size);
    std::memcpy(&record, image.data() + digest.location.offset, record_size);
    record.stored_size = payload.size;
    std::memcpy(record.digest, stored_digest.data(), stored_digest.size());
    std::memcpy(image.data() + digest.location.offset, &record, record_size);
    return image;
}

// A file that lives in memory only, for inputs that need not touch the disk; the reader opens it
// again through its /proc/self/fd path, as it opens /proc/self/exe.
class memory_file {
  public:
    memory_file() : fd_(::memfd_create("fuzz-image", MFD_CLOEXEC)) {
        require(static_cast<bool>(fd_), "memfd_create works");
        path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }

    void assign(std::string_view bytes) {
        require(::ftruncate(fd_.get(), 0) == 0, "the memory file can be truncated");
        require(::pwrite(fd_.get(), bytes.data(), bytes.size(), 0) ==
                    static_cast<ssize_t>(bytes.size()),
                "the memory file takes the input");
    }

    const std::string& path() const { return path_; }

  private:
    sw::detail::unique_fd fd_;
    std::string path_;
};

}  // namespace fuzz

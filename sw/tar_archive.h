#pragma once

// The tar codec: one 512-byte header block decoded or encoded at a time, reader and writer
// sharing the header struct, the checksum and the block size; and the walk over an archive that
// lies in a range of bytes, which lists its regular members or says where and why the archive is
// damaged. Nothing of a member's data is read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sw/byte_source.h"

namespace sw {

// A member's key: its name in the archive without a leading "./". The one rule that the index,
// the unpacking and pack share.
inline std::string_view member_key(std::string_view name) {
    if (name.starts_with("./")) name.remove_prefix(2);
    return name;
}

}  // namespace sw

namespace sw::detail {

// The value of a numeric header field: octal digits, optionally after blanks and followed by
// blanks or zero bytes, or GNU's base-256 form (highest bit of the first byte set, the value
// big-endian in the remaining bits). Nothing for any other content, a negative base-256 value or
// one beyond 64 bits.
std::optional<std::uint64_t> decode_tar_number(const char* field, std::size_t length);

// One 512-byte header block, laid out as the POSIX ustar header.
struct TARFileHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];

    std::optional<std::uint64_t> getFileSize() const {
        return decode_tar_number(size, sizeof size);
    }
};
static_assert(sizeof(TARFileHeader) == 512);

inline constexpr std::size_t TAR_BLOCK_SIZE = sizeof(TARFileHeader);
// GNU tar's default blocking factor of 20 blocks: the archives it writes fill whole records.
inline constexpr std::uint64_t TAR_RECORD_SIZE = 20 * TAR_BLOCK_SIZE;

// The zero bytes that follow `size` bytes of a member's data up to the end of its last block.
inline constexpr std::uint64_t tar_padding(std::uint64_t size) {
    return (TAR_BLOCK_SIZE - size % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
}

// The size of an archive whose entries, headers and padded data, take `entries_size` bytes, as
// GNU tar writes it: at least two zero blocks after them, filled up to whole records.
std::uint64_t tar_archive_size(std::uint64_t entries_size);

// One header block in GNU format, as GNU tar writes it with owner and group root (0) and time 0,
// so that the same inputs always give the same bytes. The prefix and the fields after it stay
// zero, as GNU tar leaves them unless it archives incrementally. Sizes beyond 11 octal digits
// take GNU's base-256 form.
std::string gnu_tar_header(std::string_view name, unsigned mode, std::uint64_t size, char type);

// A header block after its checks, with the name its fields give.
struct tar_entry {
    char type;
    std::string name;
    std::uint64_t size;
};

enum class header_fault { none, checksum, size_field };

// Checks one header block and decodes what the walk uses. The checksum field is read as GNU tar
// and bsdtar read it: octal digits up to a zero byte or blank, whatever follows. Either the sum
// of the bytes or the sum of them as signed chars, which some old writers stored, is accepted.
// Only a POSIX ustar header (magic "ustar" and a zero byte) has a prefix: GNU headers keep access
// and change times at its place when tar archives incrementally.
header_fault decode_tar_header(const TARFileHeader& header, tar_entry& entry);

// An entry of the archive that stands for something in the file system: a file, a directory, a
// link, a device. GNU long names and pax headers are no entries; what they say is in the entry
// they describe.
struct archive_entry {
    std::uint64_t header_offset;  // of the entry's own header, in the archive
    const TARFileHeader& header;  // the entry's own header block
    // The type flag, with GNU tar's reading of old archives: a dumpdir (D) and a regular member
    // whose name ends with a slash are directories ('5').
    char type;
    std::string name;           // after long names and pax paths
    std::uint64_t size;         // after pax sizes
    std::uint64_t data_offset;  // of the first data byte, in the byte source
};

inline bool is_regular_type(char type) {
    // A contiguous file (7) is a regular file to every reader.
    return type == '0' || type == '\0' || type == '7';
}

// Why an archive cannot be used, and the offset in the archive of the header it concerns.
struct archive_damage {
    std::uint64_t offset;
    std::string what;
};

// The most data that a GNU long name or a pax header may hold. Both are read into memory whole;
// a path is at most 4096 bytes on Linux, so anything near this bound is damage.
inline constexpr std::uint64_t MAX_EXTENDED_HEADER_SIZE = std::uint64_t{1} << 20;

// Walks the archive in the bytes [offset, offset + size) of `image` and hands each entry, in
// archive order, to `visit`. The archive is damaged when the range runs past the end of the
// image, when a header or data would lie past the range, when a header's checksum or size field is
// wrong, a pax record malformed or a long name or pax header larger than
// MAX_EXTENDED_HEADER_SIZE, and when it holds a member whose data the common tar readers read
// differently (a sparse member, data on a link), since the installer would then be unpacked
// half-read. The entries visited before the damage was found are no part of a usable archive.
// Every step moves forward by at least one block, so the walk ends. Traces each entry it finds.
std::optional<archive_damage> walk_archive(const byte_source& image, std::uint64_t offset,
                                           std::uint64_t size,
                                           const std::function<void(const archive_entry&)>& visit);

// A regular member of the archive: its key (the name without a leading "./"), the offset of its
// first data byte in the byte source, and its size.
struct archive_member {
    std::string key;
    std::uint64_t data_offset;
    std::uint64_t size;
};

struct archive_index {
    std::vector<archive_member> members;   // in archive order; a later key replaces an earlier one
    std::optional<archive_damage> damage;  // when set, `members` is empty
};

// The regular members of the archive in [offset, offset + size) of `image` (see walk_archive).
archive_index index_archive(const byte_source& image, std::uint64_t offset, std::uint64_t size);

}  // namespace sw::detail

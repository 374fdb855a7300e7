#pragma once

// Tar archives built header by header, for the tests, fuzz targets and benchmarks that need what
// the tar tools never write: any type flag, magic, prefix or size field, pax records with any
// bytes, GNU long names. The checksum is computed here and nowhere else in the tests.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace test_support::tar {

inline constexpr std::size_t BLOCK_SIZE = 512;

// Byte positions of header fields.
inline constexpr std::size_t NAME_FIELD = 0;
inline constexpr std::size_t SIZE_FIELD = 124;
inline constexpr std::size_t CHECKSUM_FIELD = 148;
inline constexpr std::size_t CHECKSUM_FIELD_SIZE = 8;
inline constexpr std::size_t TYPE_FIELD = 156;
inline constexpr std::size_t LINKNAME_FIELD = 157;
inline constexpr std::size_t MAGIC_FIELD = 257;
inline constexpr std::size_t PREFIX_FIELD = 345;

// The magic and version fields of the three header kinds.
inline const std::string POSIX_MAGIC(
    "ustar\0"
    "00",
    8);
inline const std::string GNU_MAGIC("ustar  \0", 8);
inline const std::string V7_MAGIC(8, '\0');

enum class checksum_kind { unsigned_bytes, signed_bytes };

// The sum of the header block at `offset` in `bytes`, its checksum field counted as blanks.
// Some old writers summed the bytes as signed chars.
inline long checksum_of(const std::string& bytes, std::size_t offset,
                        checksum_kind kind = checksum_kind::unsigned_bytes) {
    long sum = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        const bool in_field = i >= CHECKSUM_FIELD && i < CHECKSUM_FIELD + CHECKSUM_FIELD_SIZE;
        const char byte = in_field ? ' ' : bytes[offset + i];
        sum += kind == checksum_kind::signed_bytes ? static_cast<signed char>(byte)
                                                   : static_cast<unsigned char>(byte);
    }
    return sum;
}

// Stores the checksum of the header block at `offset` as tar writes it: six octal digits, a zero
// byte and a blank.
inline void set_checksum(std::string& bytes, std::size_t offset,
                         checksum_kind kind = checksum_kind::unsigned_bytes) {
    // A block's sum has at most six octal digits.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06lo", checksum_of(bytes, offset, kind));
    std::memcpy(&bytes[offset + CHECKSUM_FIELD], digits, 7);
    bytes[offset + CHECKSUM_FIELD + 7] = ' ';
}

struct header_fields {
    header_fields(std::string name, char type = '0', std::uint64_t size = 0,
                  std::string magic = POSIX_MAGIC, std::string prefix = "",
                  std::string linkname = "")
        : name(std::move(name)),
          type(type),
          size(size),
          magic(std::move(magic)),
          prefix(std::move(prefix)),
          linkname(std::move(linkname)) {}

    std::string name;
    char type;
    std::uint64_t size;
    std::string magic;
    std::string prefix;
    std::string linkname;
};

// One header block with a correct checksum. Names longer than their fields are cut.
inline std::string header(const header_fields& fields) {
    std::string block(BLOCK_SIZE, '\0');
    fields.name.copy(&block[NAME_FIELD], 100);
    std::snprintf(&block[100], 8, "%07o", 0644);
    std::snprintf(&block[108], 8, "%07o", 0);
    std::snprintf(&block[116], 8, "%07o", 0);
    std::snprintf(&block[SIZE_FIELD], 12, "%011llo", static_cast<unsigned long long>(fields.size));
    std::snprintf(&block[136], 12, "%011o", 0);
    block[TYPE_FIELD] = fields.type;
    fields.linkname.copy(&block[LINKNAME_FIELD], 100);
    fields.magic.copy(&block[MAGIC_FIELD], 8);
    fields.prefix.copy(&block[PREFIX_FIELD], 155);
    set_checksum(block, 0);
    return block;
}

// A POSIX ustar header of the given name, type and size.
inline std::string header(const std::string& name, char type, std::uint64_t size) {
    return header({name, type, size});
}

// `data` padded with zero bytes to whole blocks.
inline std::string padded(std::string data) {
    data.resize((data.size() + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE, '\0');
    return data;
}

// A header followed by `data`, padded to whole blocks; the header's size is that of `data`.
inline std::string member(header_fields fields, const std::string& data) {
    fields.size = data.size();
    return header(fields) + padded(data);
}

inline std::string member(const std::string& name, char type, const std::string& data) {
    return member(header_fields{name, type}, data);
}

// One pax extended header record, "LENGTH KEY=VALUE\n", whose length counts its own digits.
inline std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// A pax extended header (type x, or g for a global one) holding `records`.
inline std::string pax_header(const std::string& records, char type = 'x') {
    return member(header_fields{"PaxHeaders/member", type}, records);
}

// The GNU long-name entry that gives the next member the name `name`, as GNU tar writes it.
inline std::string long_name(const std::string& name) {
    return member(header_fields{"././@LongLink", 'L', 0, GNU_MAGIC}, name + '\0');
}

// The two all-zero blocks that end an archive.
inline std::string end_blocks() {
    return std::string(2 * BLOCK_SIZE, '\0');
}

}  // namespace test_support::tar

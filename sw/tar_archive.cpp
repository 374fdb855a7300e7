#include "sw/tar_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "sw/trace.h"

namespace sw::detail {
namespace {

constexpr std::uint64_t MAX_NUMBER = std::numeric_limits<std::uint64_t>::max();

// What GNU long names (L) and pax extended headers (x, X) say about the member after them.
struct member_overrides {
    std::optional<std::string> name;
    std::optional<std::uint64_t> size;
    bool sets_name_or_size = false;
};

bool is_end_block(const TARFileHeader& header) {
    const auto* bytes = reinterpret_cast<const char*>(&header);
    return std::all_of(bytes, bytes + TAR_BLOCK_SIZE, [](char byte) { return byte == 0; });
}

// The sums of a header block's bytes with its checksum field counted as blanks: as unsigned
// bytes, which tar writes, and as signed chars, which some old writers stored.
struct header_sums {
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
};

header_sums sums_of(const TARFileHeader& header) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
    constexpr std::size_t FIELD_BEGIN = offsetof(TARFileHeader, chksum);
    constexpr std::size_t FIELD_END = FIELD_BEGIN + sizeof header.chksum;
    header_sums sums;
    for (std::size_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        const unsigned char byte = i >= FIELD_BEGIN && i < FIELD_END ? ' ' : bytes[i];
        sums.unsigned_sum += byte;
        sums.signed_sum += static_cast<signed char>(byte);
    }
    return sums;
}

bool checksum_matches(const TARFileHeader& header) {
    const char* const field_end = std::end(header.chksum);
    const char* const digits =
        std::find_if(header.chksum, field_end, [](char byte) { return byte != ' '; });
    const char* const digits_end =
        std::find_if(digits, field_end, [](char byte) { return byte == 0 || byte == ' '; });
    const auto stored = decode_tar_number(header.chksum, digits_end - header.chksum);
    if (!stored) return false;
    const header_sums sums = sums_of(header);
    return *stored == sums.unsigned_sum ||
           (sums.signed_sum >= 0 && *stored == static_cast<std::uint64_t>(sums.signed_sum));
}

// GNU tar's numbers: zero-padded octal digits and a terminating zero byte.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
    std::memcpy(field, digits, width - 1);
    field[width - 1] = '\0';
}

std::optional<std::uint64_t> decode_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto next = static_cast<std::uint64_t>(digit - '0');
        if (value > (MAX_NUMBER - next) / 10) return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

enum class pax_result { applied, malformed, sparse };

// Applies the records "LENGTH KEY=VALUE\n" of a pax extended header; `path` and `size` are the
// keys that matter here. A value ends at its first zero byte, as GNU tar reads it, so the key that
// is checked is the name the file system gets. A keyword with a zero byte is malformed: the tar
// readers disagree on it. Any GNU.sparse keyword marks a sparse member.
pax_result apply_pax_records(std::string_view records, member_overrides& overrides) {
    while (!records.empty()) {
        std::size_t length = 0;
        std::size_t i = 0;
        for (; i < records.size() && records[i] >= '0' && records[i] <= '9'; ++i) {
            if (length > records.size()) return pax_result::malformed;
            length = length * 10 + static_cast<std::size_t>(records[i] - '0');
        }
        // The length covers the whole record, so it must reach past its own digits and blank and
        // end at a newline; this also makes every record move the parse forward.
        if (i == 0 || i >= records.size() || records[i] != ' ' || length <= i + 1 ||
            length > records.size() || records[length - 1] != '\n') {
            return pax_result::malformed;
        }
        const std::string_view record = records.substr(i + 1, length - i - 2);
        records.remove_prefix(length);
        const auto equals = record.find('=');
        if (equals == std::string_view::npos) return pax_result::malformed;
        const std::string_view key = record.substr(0, equals);
        if (key.find('\0') != std::string_view::npos) return pax_result::malformed;
        std::string_view value = record.substr(equals + 1);
        value = value.substr(0, value.find('\0'));
        if (key.starts_with("GNU.sparse.")) return pax_result::sparse;
        // An empty value withdraws the keyword: the header's own field counts again.
        if (key == "path") {
            overrides.name = value.empty() ? std::nullopt : std::optional(std::string(value));
            overrides.sets_name_or_size = true;
        } else if (key == "size") {
            const auto size = decode_decimal(value);
            if (!size && !value.empty()) return pax_result::malformed;
            overrides.size = size;
            overrides.sets_name_or_size = true;
        }
    }
    return pax_result::applied;
}

// `size` rounded up to whole blocks, or nothing when that overflows.
std::optional<std::uint64_t> round_up_to_block(std::uint64_t size) {
    return checked_end(size, tar_padding(size), MAX_NUMBER);
}

// Why GNU tar, bsdtar and Python's tarfile would read the data after the header of `entry`
// differently, or nothing when they agree. GNU tar takes the size of a symbolic link, a device or
// a FIFO as its data, bsdtar and Python do not. A hard link's own size field is ignored by all
// three, but GNU tar and bsdtar take a pax size for it and Python does not. Old archives mark a
// directory by a slash after a regular member's name; GNU tar skips its size, bsdtar does not.
const char* data_disagreement(const tar_entry& entry, bool old_style_directory,
                              bool size_from_pax) {
    switch (entry.type) {
        case 'S':
            return "sparse member";
        case 'M':
            return "member continued from an earlier volume";
        case '1':
            return size_from_pax && entry.size != 0 ? "data on a link, device or FIFO" : nullptr;
        case '2':
        case '3':
        case '4':
        case '6':
            return entry.size != 0 ? "data on a link, device or FIFO" : nullptr;
        default:
            return old_style_directory && entry.size != 0 ? "data on an old-style directory"
                                                          : nullptr;
    }
}

// The data bytes after the header of `entry`, once the readers agree on them: none for a
// directory or a hard link, whatever their size fields say.
std::uint64_t data_size(const tar_entry& entry) {
    return entry.type == '5' || entry.type == '1' ? 0 : entry.size;
}

}  // namespace

std::optional<std::uint64_t> decode_tar_number(const char* field, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    std::uint64_t value = 0;
    if (length > 0 && (bytes[0] & 0x80) != 0) {
        // The second-highest bit of the first byte is the sign.
        if ((bytes[0] & 0x40) != 0) return std::nullopt;
        value = bytes[0] & 0x3F;
        for (std::size_t i = 1; i < length; ++i) {
            if (value > (MAX_NUMBER >> 8)) return std::nullopt;
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < length && bytes[i] == ' ') ++i;
    const std::size_t digits_start = i;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        if (value > (MAX_NUMBER >> 3)) return std::nullopt;
        value = (value << 3) | (bytes[i] - '0');
    }
    if (i == digits_start) return std::nullopt;
    for (; i < length; ++i) {
        if (bytes[i] != ' ' && bytes[i] != 0) return std::nullopt;
    }
    return value;
}

std::uint64_t tar_archive_size(std::uint64_t entries_size) {
    const std::uint64_t size = entries_size + 2 * TAR_BLOCK_SIZE;
    return (size + TAR_RECORD_SIZE - 1) / TAR_RECORD_SIZE * TAR_RECORD_SIZE;
}

std::string gnu_tar_header(std::string_view name, unsigned mode, std::uint64_t size, char type) {
    TARFileHeader header;
    std::memset(&header, 0, sizeof header);
    name.copy(header.name, sizeof header.name);
    put_octal(header.mode, sizeof header.mode, mode);
    put_octal(header.uid, sizeof header.uid, 0);
    put_octal(header.gid, sizeof header.gid, 0);
    if (size < (std::uint64_t{1} << 33)) {
        put_octal(header.size, sizeof header.size, size);
    } else {
        header.size[0] = static_cast<char>(0x80);
        for (std::size_t i = sizeof header.size; i-- > 1; size >>= 8) {
            header.size[i] = static_cast<char>(size & 0xFF);
        }
    }
    put_octal(header.mtime, sizeof header.mtime, 0);
    header.typeflag = type;
    std::memcpy(header.magic, "ustar ", sizeof header.magic);
    std::memcpy(header.version, " ", sizeof header.version);
    std::memcpy(header.uname, "root", 4);
    std::memcpy(header.gname, "root", 4);
    // Six octal digits, a zero byte and a blank, as GNU tar stores the sum.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06o",
                  static_cast<unsigned>(sums_of(header).unsigned_sum));
    std::memcpy(header.chksum, digits, 6);
    header.chksum[6] = '\0';
    header.chksum[7] = ' ';
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

header_fault decode_tar_header(const TARFileHeader& header, tar_entry& entry) {
    if (!checksum_matches(header)) return header_fault::checksum;
    const auto size = header.getFileSize();
    if (!size) return header_fault::size_field;
    entry.type = header.typeflag;
    entry.size = *size;
    entry.name.assign(header.name, strnlen(header.name, sizeof header.name));
    constexpr char POSIX_MAGIC[] = "ustar";
    if (std::memcmp(header.magic, POSIX_MAGIC, sizeof POSIX_MAGIC) == 0 && header.prefix[0] != 0) {
        entry.name = std::string(header.prefix, strnlen(header.prefix, sizeof header.prefix)) +
                     "/" + entry.name;
    }
    return header_fault::none;
}

std::optional<archive_damage> walk_archive(const byte_source& image, std::uint64_t offset,
                                           std::uint64_t size,
                                           const std::function<void(const archive_entry&)>& visit) {
    // Positions below are offsets in the archive; `offset` turns them into offsets in the image.
    const auto damaged = [](std::uint64_t position, std::string what) {
        return std::optional(archive_damage{position, std::move(what)});
    };
    const auto image_size = image.size();
    if (!image_size) return damaged(0, "image size unknown");
    // A section that runs past the end of the file cannot hold what its header claims.
    if (!checked_end(offset, size, *image_size)) {
        return damaged(offset < *image_size ? *image_size - offset : 0, "cut short by the file");
    }

    member_overrides overrides;
    // An archive may end with the range, without end blocks, but only at a block boundary.
    for (std::uint64_t position = 0; position != size;) {
        TARFileHeader header;
        const auto data_position = checked_end(position, TAR_BLOCK_SIZE, size);
        if (!data_position) return damaged(position, "header cut short");
        if (!image.read(offset + position, &header, TAR_BLOCK_SIZE)) {
            return damaged(position, "header unreadable");
        }
        if (is_end_block(header)) {
            trace("Found TAR end");
            break;
        }
        tar_entry entry;
        switch (decode_tar_header(header, entry)) {
            case header_fault::checksum:
                return damaged(position, "header checksum");
            case header_fault::size_field:
                return damaged(position, "header size field");
            case header_fault::none:
                break;
        }

        // GNU long names and link names and pax headers describe the member after them and
        // leave what an earlier one of them said for it; every other entry takes that.
        const bool describes_next = entry.type == 'L' || entry.type == 'K' || entry.type == 'x' ||
                                    entry.type == 'X' || entry.type == 'g';
        bool size_from_pax = false;
        if (!describes_next) {
            if (overrides.name) entry.name = std::move(*overrides.name);
            if (overrides.size) entry.size = *overrides.size;
            size_from_pax = overrides.size.has_value();
            overrides = {};
        }

        const bool old_style_directory =
            (entry.type == '0' || entry.type == '\0') && entry.name.ends_with('/');
        if (const char* disagreement =
                data_disagreement(entry, old_style_directory, size_from_pax)) {
            return damaged(position, disagreement);
        }
        const auto padded = round_up_to_block(data_size(entry));
        const auto next = padded ? checked_end(*data_position, *padded, size) : std::nullopt;
        if (!next) return damaged(position, "data past the end of the archive");
        const std::uint64_t data_offset = offset + *data_position;

        if (entry.type == 'L' || entry.type == 'x' || entry.type == 'X' || entry.type == 'g') {
            if (entry.size > MAX_EXTENDED_HEADER_SIZE) {
                return damaged(position, "long name or pax header too large");
            }
            std::string content(entry.size, '\0');
            if (!image.read(data_offset, content.data(), content.size())) {
                return damaged(position, "data unreadable");
            }
            if (entry.type == 'L') {
                overrides.name = std::string(content.c_str());
            } else {
                // GNU tar and Python apply a global path or size to every later member, bsdtar
                // ignores it.
                member_overrides global;
                auto& target = entry.type == 'g' ? global : overrides;
                switch (apply_pax_records(content, target)) {
                    case pax_result::malformed:
                        return damaged(position, "pax record");
                    case pax_result::sparse:
                        return damaged(position, "sparse member");
                    case pax_result::applied:
                        break;
                }
                if (global.sets_name_or_size) return damaged(position, "global pax path or size");
            }
        } else if (describes_next) {
            trace("Found unhandled TAR Entry type ", entry.type);
        } else {
            const bool directory = old_style_directory || entry.type == '5' || entry.type == 'D';
            if (directory) {
                trace("Found directory '", entry.name, "'");
            } else if (is_regular_type(entry.type)) {
                trace("Found file '", entry.name, "' (", entry.size, " bytes)");
                trace("Current pos: ", data_offset);
            } else {
                trace("Found unhandled TAR Entry type ", entry.type);
            }
            visit(archive_entry{position, header, directory ? '5' : entry.type,
                                std::move(entry.name), entry.size, data_offset});
        }
        position = *next;
    }
    return std::nullopt;
}

archive_index index_archive(const byte_source& image, std::uint64_t offset, std::uint64_t size) {
    archive_index index;
    index.damage = walk_archive(image, offset, size, [&index](const archive_entry& entry) {
        if (!is_regular_type(entry.type)) return;
        index.members.push_back(
            {std::string(member_key(entry.name)), entry.data_offset, entry.size});
    });
    if (index.damage) index.members.clear();
    return index;
}

}  // namespace sw::detail

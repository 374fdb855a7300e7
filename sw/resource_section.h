#pragma once

// The reader of the payload that travels in the runner's own executable file: a tar archive
// stored in the never-loaded ELF section ".blobres". Constructing a reader finds the section,
// walks the archive once and indexes its regular members by key (the member name without a
// leading "./"); `extract` then copies one member out into a file of its own.

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runner/options/program_options.h"
#include "sw/file_access.h"

namespace sw::detail {

template <typename OffsetT, typename SizeT>
class basic_resource_section {
    // Every value of an ELF or tar header fits, so no narrowing checks are needed.
    static_assert(std::is_unsigned_v<OffsetT> && sizeof(OffsetT) >= sizeof(std::uint64_t));
    static_assert(std::is_unsigned_v<SizeT> && sizeof(SizeT) >= sizeof(std::uint64_t));

  public:
    // One indexed member: its key, the file offset of its first data byte and its size.
    class blob {
      public:
        blob() = default;
        blob(std::string path, OffsetT data_offset, SizeT size)
            : path_(std::move(path)), data_offset_(data_offset), size_(size) {}
        blob(const blob&) = default;
        blob& operator=(const blob&) = default;
        virtual ~blob() = default;

        const std::string& path() const { return path_; }
        OffsetT data_offset() const { return data_offset_; }
        SizeT size() const { return size_; }

        // Drops the in-memory content and gives its storage back.
        void clear() { std::string().swap(data_); }

      private:
        std::string path_;
        OffsetT data_offset_ = 0;
        SizeT size_ = 0;
        std::string data_;
    };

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

        std::optional<unsigned long> getFileSize() const {
            return decodeTarOctal(size, sizeof size);
        }
    };
    static_assert(sizeof(TARFileHeader) == 512);
    static_assert(offsetof(TARFileHeader, prefix) == 345);

    static constexpr std::size_t block_size = sizeof(TARFileHeader);

    // Reads the running executable.
    basic_resource_section() : basic_resource_section(std::string("/proc/self/exe")) {}

    // Reads the executable file at `image_path`.
    explicit basic_resource_section(std::string image_path) : image_path_(std::move(image_path)) {
        initialize();
    }

    virtual ~basic_resource_section() = default;

    // Finds the section and indexes its archive. 0: indexed; -1: no usable ".blobres" section
    // (resource_section failed); -3: the archive is damaged or cannot be read. On any failure the
    // reader is invalid and its index empty, so nothing of a damaged payload is ever extracted.
    int initialize() {
        app_path_.clear();
        section_offset_ = 0;
        section_size_ = 0;
        blobs_.clear();
        valid_ = false;

        OffsetT offset = 0;
        SizeT size = 0;
        const char* path = nullptr;
        if (resource_section(image_path_, &offset, &size, &path) != 0) return -1;
        app_path_ = path;
        section_offset_ = offset;
        section_size_ = size;

        auto index = index_archive(app_path_, offset, size);
        if (!index) return -3;
        blobs_ = std::move(*index);
        valid_ = true;
        return 0;
    }

    bool valid() const { return valid_; }
    const std::map<std::string, blob>& blobs() const { return blobs_; }
    const std::string& application_path() const { return app_path_; }
    OffsetT section_offset() const { return section_offset_; }
    SizeT section_size() const { return section_size_; }

    // The entry under `key`, or the empty `no_blob_` when there is none.
    const blob& operator[](const std::string& key) const {
        const auto found = blobs_.find(key);
        return found == blobs_.end() ? no_blob_ : found->second;
    }

    void clear() {
        for (auto& entry : blobs_) entry.second.clear();
    }

    // Copies the member under `key` into `destination` (see write_range_to_file: the file is
    // replaced in one step, with `mode` when given, else 0666 less the umask). A member of size 0
    // gives an empty file. False for an unknown key or when the copy fails; the destination is
    // then unchanged.
    bool extract(const std::string& key, const std::string& destination,
                 std::optional<mode_t> mode = std::nullopt) const {
        const auto found = blobs_.find(key);
        if (found == blobs_.end() || found->second.path().empty()) return false;
        return write_range_to_file(app_path_, found->second.data_offset(), found->second.size(),
                                   destination, mode);
    }

    // Finds the ".blobres" section of the running executable; see the overload below.
    static int resource_section(OffsetT* offset, SizeT* size, const char** path) {
        return resource_section("/proc/self/exe", offset, size, path);
    }

    // Finds the last qualifying ".blobres" section (type SHT_PROGBITS, non-zero size, none of the
    // flags 0xF0000000) of the ELF64 file at `image_path`, its name read within the bounds of the
    // section-name table. Each output may be null. Returns 0 and
    // the section's file offset and size when found; -2 for a 32-bit ELF file; -1 in every other
    // case, the offset and size then 0. `path` receives a copy of `image_path` that lives as long
    // as the process.
    static int resource_section(const std::string& image_path, OffsetT* offset, SizeT* size,
                                const char** path) {
        static char _app_path[4097];
        if (offset) *offset = 0;
        if (size) *size = 0;
        if (path) *path = _app_path;
        std::memset(_app_path, 0, sizeof _app_path);
        if (image_path.size() >= sizeof _app_path) return -1;
        image_path.copy(_app_path, image_path.size());

        const unique_fd image = open_for_reading(image_path);
        if (!image) return -1;

        unsigned char ident[EI_NIDENT];
        if (!read_exact(image.get(), 0, ident, sizeof ident)) return -1;
        if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return -1;
        if (ident[EI_CLASS] == ELFCLASS32) return -2;
        if (ident[EI_CLASS] != ELFCLASS64) return -1;

        Elf64_Ehdr file_header;
        if (!read_exact(image.get(), 0, &file_header, sizeof file_header)) return -1;
        if (file_header.e_shentsize != sizeof(Elf64_Shdr)) return -1;

        const auto section_header_at = [&](std::uint64_t index) -> std::optional<Elf64_Shdr> {
            const auto position =
                checked_end(file_header.e_shoff, index * sizeof(Elf64_Shdr), max_file_offset);
            Elf64_Shdr header;
            if (!position || !read_exact(image.get(), *position, &header, sizeof header)) {
                return std::nullopt;
            }
            return header;
        };
        // The section-name table is one of the sections, and every name lies inside it.
        if (file_header.e_shstrndx >= file_header.e_shnum) return -1;
        const auto names = section_header_at(file_header.e_shstrndx);
        if (!names) return -1;

        // From the last header to the first, so that the last qualifying one wins. An unreadable
        // header or name ends the search: the table is not trusted past a fault.
        constexpr char SECTION_NAME[] = ".blobres";
        for (auto index = static_cast<std::uint64_t>(file_header.e_shnum); index-- > 0;) {
            const auto header = section_header_at(index);
            if (!header) return -1;
            if (header->sh_size == 0 || header->sh_type != SHT_PROGBITS ||
                (header->sh_flags & 0xF0000000u) != 0) {
                continue;
            }
            if (header->sh_name >= names->sh_size) return -1;
            // The name with its terminating zero byte, or as much of it as the table holds.
            char name[sizeof SECTION_NAME] = {};
            const auto name_length = static_cast<std::size_t>(
                std::min<std::uint64_t>(sizeof name, names->sh_size - header->sh_name));
            const auto name_position =
                checked_end(names->sh_offset, header->sh_name, max_file_offset);
            if (!name_position || !read_exact(image.get(), *name_position, name, name_length)) {
                return -1;
            }
            if (name_length == sizeof name && std::memcmp(name, SECTION_NAME, sizeof name) == 0) {
                if (offset) *offset = header->sh_offset;
                if (size) *size = header->sh_size;
                return 0;
            }
        }
        return -1;
    }

    // The value of a numeric header field: octal digits, optionally after blanks and followed by
    // blanks or zero bytes, or GNU's base-256 form (highest bit of the first byte set, the value
    // big-endian in the remaining bits).
    // Nothing for any other content, a negative base-256 value or one beyond 64 bits.
    static std::optional<unsigned long> decodeTarOctal(const char* field, std::size_t length) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(field);
        constexpr auto max = std::numeric_limits<unsigned long>::max();
        unsigned long value = 0;
        if (length > 0 && (bytes[0] & 0x80) != 0) {
            // The second-highest bit of the first byte is the sign.
            if ((bytes[0] & 0x40) != 0) return std::nullopt;
            value = bytes[0] & 0x3F;
            for (std::size_t i = 1; i < length; ++i) {
                if (value > (max >> 8)) return std::nullopt;
                value = (value << 8) | bytes[i];
            }
            return value;
        }
        std::size_t i = 0;
        while (i < length && bytes[i] == ' ') ++i;
        const std::size_t digits_start = i;
        for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
            if (value > (max >> 3)) return std::nullopt;
            value = (value << 3) | (bytes[i] - '0');
        }
        if (i == digits_start) return std::nullopt;
        for (; i < length; ++i) {
            if (bytes[i] != ' ' && bytes[i] != 0) return std::nullopt;
        }
        return value;
    }

    static const blob no_blob_;

  private:
    // A header block after its checks, with the name its fields give.
    struct tar_entry {
        char type;
        std::string name;
        unsigned long size;
    };

    // What a GNU long name (L) or a pax extended header (x) says about the member after it.
    struct member_overrides {
        std::optional<std::string> name;
        std::optional<unsigned long> size;
        bool sets_name_or_size = false;
    };

    static bool is_end_block(const TARFileHeader& header) {
        const auto* bytes = reinterpret_cast<const char*>(&header);
        return std::all_of(bytes, bytes + block_size, [](char byte) { return byte == 0; });
    }

    // The stored checksum is the sum of the header's bytes with the checksum field counted as
    // blanks. Some writers summed the bytes as signed chars, so either sum is accepted. The field
    // is read as GNU tar and bsdtar read it: octal digits after optional blanks, up to a zero
    // byte or blank, whatever follows that.
    static bool checksum_matches(const TARFileHeader& header) {
        const char* const field_end = std::end(header.chksum);
        const char* const digits =
            std::find_if(header.chksum, field_end, [](char byte) { return byte != ' '; });
        const char* const digits_end =
            std::find_if(digits, field_end, [](char byte) { return byte == 0 || byte == ' '; });
        const auto stored = decodeTarOctal(header.chksum, digits_end - header.chksum);
        if (!stored) return false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
        constexpr std::size_t FIELD_BEGIN = offsetof(TARFileHeader, chksum);
        constexpr std::size_t FIELD_END = FIELD_BEGIN + sizeof header.chksum;
        unsigned long unsigned_sum = 0;
        long signed_sum = 0;
        for (std::size_t i = 0; i < block_size; ++i) {
            const unsigned char byte = i >= FIELD_BEGIN && i < FIELD_END ? ' ' : bytes[i];
            unsigned_sum += byte;
            signed_sum += static_cast<signed char>(byte);
        }
        return *stored == unsigned_sum ||
               (signed_sum >= 0 && *stored == static_cast<unsigned long>(signed_sum));
    }

    // Checks one header block and decodes the fields that the walk uses. Only a POSIX ustar header
    // (magic "ustar" and a zero byte) has a prefix field: GNU headers keep access and change times
    // at its place when tar archives incrementally.
    static std::optional<tar_entry> decode_header(const TARFileHeader& header) {
        if (!checksum_matches(header)) return std::nullopt;
        const auto size = header.getFileSize();
        if (!size) return std::nullopt;
        std::string name(header.name, strnlen(header.name, sizeof header.name));
        constexpr char POSIX_MAGIC[] = "ustar";
        if (std::memcmp(header.magic, POSIX_MAGIC, sizeof POSIX_MAGIC) == 0 &&
            header.prefix[0] != 0) {
            name = std::string(header.prefix, strnlen(header.prefix, sizeof header.prefix)) + "/" +
                   name;
        }
        return tar_entry{header.typeflag, std::move(name), *size};
    }

    enum class pax_result { applied, malformed, sparse };

    // Applies the records "LENGTH KEY=VALUE\n" of a pax extended header; `path` and `size` are
    // the keys that matter here. A value ends at its first zero byte, as GNU tar reads it, so the
    // key that is checked is the name the file system gets. A keyword with a zero byte is
    // malformed: the tar readers disagree on it. Any GNU.sparse keyword marks a sparse member.
    static pax_result apply_pax_records(std::string_view records, member_overrides& overrides) {
        while (!records.empty()) {
            std::size_t length = 0;
            std::size_t i = 0;
            for (; i < records.size() && records[i] >= '0' && records[i] <= '9'; ++i) {
                if (length > records.size()) return pax_result::malformed;
                length = length * 10 + static_cast<std::size_t>(records[i] - '0');
            }
            // The length covers the whole record, so it must reach past its own digits and blank
            // and end at a newline; this also makes every record move the parse forward.
            if (i == 0 || i >= records.size() || records[i] != ' ' || length <= i + 1 ||
                length > records.size() || records[length - 1] != '\n') {
                return pax_result::malformed;
            }
            const std::string_view record = records.substr(i + 1, length - i - 2);
            records.remove_prefix(length);
            const auto equals = record.find('=');
            if (equals == std::string_view::npos) return pax_result::malformed;
            const std::string_view key = record.substr(0, equals);
            std::string_view value = record.substr(equals + 1);
            if (key.find('\0') != std::string_view::npos) return pax_result::malformed;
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
    static std::optional<std::uint64_t> round_up_to_block(std::uint64_t size) {
        return checked_end(size, (block_size - size % block_size) % block_size,
                           std::numeric_limits<std::uint64_t>::max());
    }

    static std::optional<unsigned long> decode_decimal(std::string_view text) {
        if (text.empty()) return std::nullopt;
        unsigned long value = 0;
        for (const char digit : text) {
            if (digit < '0' || digit > '9') return std::nullopt;
            const auto next = static_cast<unsigned long>(digit - '0');
            if (value > (std::numeric_limits<unsigned long>::max() - next) / 10) {
                return std::nullopt;
            }
            value = value * 10 + next;
        }
        return value;
    }

    // Walks the archive in the bytes [offset, offset + size) of the file at `path` and returns
    // the index of its regular members, or nothing when the archive is damaged: a section past
    // the end of the file, a header or data that would lie past the section, a header whose
    // checksum or size field is wrong, or a malformed pax record; or when it holds a member whose
    // data the common tar readers read differently (a sparse member, data on a link), since the
    // installer would then be unpacked half-read. Every step moves forward by at least one block,
    // so the walk ends.
    static std::optional<std::map<std::string, blob>> index_archive(const std::string& path,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t size) {
        using vird::plugin::web::runner::Trace;
        const auto section_end = checked_end(offset, size, max_file_offset);
        if (!section_end) return std::nullopt;
        const unique_fd image = open_for_reading(path);
        if (!image) return std::nullopt;
        // A section that runs past the end of the file cannot hold what its header claims.
        const auto image_size = file_size(image.get());
        if (!image_size || *section_end > *image_size) return std::nullopt;

        std::map<std::string, blob> index;
        member_overrides overrides;
        // An archive may end with the section, without end blocks, but only at a block boundary.
        for (std::uint64_t position = offset; position != *section_end;) {
            TARFileHeader header;
            const auto data_offset = checked_end(position, block_size, *section_end);
            if (!data_offset || !read_exact(image.get(), position, &header, block_size)) {
                return std::nullopt;
            }
            if (is_end_block(header)) {
                Trace("Found TAR end");
                break;
            }
            auto entry = decode_header(header);
            if (!entry) return std::nullopt;

            // GNU long names and link names and pax headers describe the member after them and
            // leave what an earlier one of them said for it; every other entry takes that.
            const bool describes_next = entry->type == 'L' || entry->type == 'K' ||
                                        entry->type == 'x' || entry->type == 'X' ||
                                        entry->type == 'g';
            bool size_from_pax = false;
            if (!describes_next) {
                if (overrides.name) entry->name = std::move(*overrides.name);
                if (overrides.size) entry->size = *overrides.size;
                size_from_pax = overrides.size.has_value();
                overrides = {};
            }

            // How many data bytes follow the header, as every common reader agrees; nothing when
            // they disagree, and such an archive is refused. A directory never has data. A hard
            // link's own size field is ignored, but GNU tar and bsdtar take a pax size for it
            // and Python does not. GNU tar takes the size of a symbolic link, a device or a
            // FIFO as its data, bsdtar and Python do not. Old archives mark a directory by the
            // slash after a regular member's name; GNU tar skips its size, bsdtar does not.
            const bool old_style_directory =
                (entry->type == '0' || entry->type == '\0') && entry->name.ends_with('/');
            std::uint64_t data_size = entry->size;
            switch (entry->type) {
                case 'S':  // GNU sparse: the data is not the file, and tar readers differ on it
                case 'M':  // the rest of a file that began in an earlier volume
                    return std::nullopt;
                case '5':
                    data_size = 0;
                    break;
                case '1':
                    if (size_from_pax && entry->size != 0) return std::nullopt;
                    data_size = 0;
                    break;
                case '2':
                case '3':
                case '4':
                case '6':
                    if (entry->size != 0) return std::nullopt;
                    break;
                default:
                    if (old_style_directory && entry->size != 0) return std::nullopt;
                    break;
            }

            const auto padded_size = round_up_to_block(data_size);
            const auto next =
                padded_size ? checked_end(*data_offset, *padded_size, *section_end) : std::nullopt;
            if (!next) return std::nullopt;

            if (old_style_directory || entry->type == '5' || entry->type == 'D') {
                Trace("Found directory '", entry->name, "'");
            } else if (entry->type == '0' || entry->type == '\0' || entry->type == '7') {
                // A contiguous file (7) is a regular file to every reader.
                Trace("Found file '", entry->name, "' (", entry->size, " bytes)");
                Trace("Current pos: ", *data_offset);
                std::string_view key = entry->name;
                if (key.starts_with("./")) key.remove_prefix(2);
                index.insert_or_assign(std::string(key),
                                       blob(std::string(key), *data_offset, entry->size));
            } else if (describes_next && entry->type != 'K') {  // K: a link's long target
                std::string data(entry->size, '\0');
                if (!read_exact(image.get(), *data_offset, data.data(), data.size())) {
                    return std::nullopt;
                }
                if (entry->type == 'L') {
                    overrides.name = std::string(data.c_str());
                } else if (entry->type == 'g') {
                    // GNU tar and Python apply a global path or size to every later member,
                    // bsdtar ignores it.
                    member_overrides global;
                    if (apply_pax_records(data, global) != pax_result::applied ||
                        global.sets_name_or_size) {
                        return std::nullopt;
                    }
                } else if (apply_pax_records(data, overrides) != pax_result::applied) {
                    return std::nullopt;
                }
            } else {
                Trace("Found unhandled TAR Entry type ", entry->type);
            }
            position = *next;
        }
        return index;
    }

    std::string app_path_;
    OffsetT section_offset_ = 0;
    SizeT section_size_ = 0;
    std::map<std::string, blob> blobs_;
    bool valid_ = false;
    // The file that `initialize` reads: /proc/self/exe unless another path was given.
    std::string image_path_;
};

template <typename OffsetT, typename SizeT>
const typename basic_resource_section<OffsetT, SizeT>::blob
    basic_resource_section<OffsetT, SizeT>::no_blob_{};

}  // namespace sw::detail

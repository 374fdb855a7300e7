#pragma once

// The reader of the payload that travels in the runner's own executable file: a tar archive
// stored in the never-loaded ELF section ".blobres". Constructing a reader finds the section,
// walks the archive once and indexes its regular members by key (the member name without a
// leading "./"); `extract` then copies one member out into a file of its own. The ELF and tar
// formats are read by plain functions (sw/elf_section.h, sw/tar_archive.h); this class holds the
// index and is the face that the runner uses.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sw/byte_source.h"
#include "sw/elf_section.h"
#include "sw/file_access.h"
#include "sw/tar_archive.h"
#include "sw/trace.h"

namespace sw::detail {

inline constexpr char RESOURCE_SECTION_NAME[] = ".blobres";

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

    using TARFileHeader = ::sw::detail::TARFileHeader;
    static constexpr std::size_t BLOCK_SIZE = TAR_BLOCK_SIZE;

    // Reads the running executable.
    basic_resource_section() : basic_resource_section(std::string("/proc/self/exe")) {}

    // Reads the executable file at `image_path`.
    explicit basic_resource_section(std::string image_path) : image_path_(std::move(image_path)) {
        initialize();
    }

    virtual ~basic_resource_section() = default;

    // Finds the section and indexes its archive, through one open descriptor. 0: indexed; -1: no
    // usable ".blobres" section; -3: the archive is damaged or cannot be read, which is traced
    // as "Damaged archive at OFFSET: WHAT", the offset counted from the archive's start. On any
    // failure the reader is invalid and its index empty, so nothing of a damaged payload is ever
    // extracted.
    int initialize() {
        app_path_.clear();
        section_offset_ = 0;
        section_size_ = 0;
        blobs_.clear();
        valid_ = false;

        const unique_fd image_file = open_for_reading(image_path_);
        if (!image_file) return -1;
        const file_source image(image_file.get());
        const auto section = locate_section(image, RESOURCE_SECTION_NAME);
        if (section.result != section_search::found) return -1;
        app_path_ = image_path_;
        section_offset_ = section.offset;
        section_size_ = section.size;

        auto index = index_archive(image, section.offset, section.size);
        if (index.damage) {
            trace("Damaged archive at ", index.damage->offset, ": ", index.damage->what);
            return -3;
        }
        for (auto& member : index.members) {
            blob entry(member.key, member.data_offset, member.size);
            blobs_.insert_or_assign(std::move(member.key), std::move(entry));
        }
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
        return static_cast<bool>(extract_and_open(key, destination, mode));
    }

    // Extracts like `extract` and hands back a read-only descriptor of the file written (see
    // write_range_to_file_and_open), which stays on those bytes whatever happens to the name;
    // invalid where `extract` returns false.
    unique_fd extract_and_open(const std::string& key, const std::string& destination,
                               std::optional<mode_t> mode = std::nullopt) const {
        const auto found = blobs_.find(key);
        if (found == blobs_.end() || found->second.path().empty()) return unique_fd();
        return write_range_to_file_and_open(app_path_, found->second.data_offset(),
                                            found->second.size(), destination, mode);
    }

    // Finds the ".blobres" section of the running executable; see the overload below.
    static int resource_section(OffsetT* offset, SizeT* size, const char** path) {
        return resource_section("/proc/self/exe", offset, size, path);
    }

    // Finds the ".blobres" section of the ELF64 file at `image_path` (see locate_section). Each
    // output may be null. Returns 0 and the section's file offset and size when found; -2 for a
    // 32-bit ELF file; -1 in every other case, the offset and size then 0. `path` receives a copy
    // of `image_path` that lives as long as the process.
    static int resource_section(const std::string& image_path, OffsetT* offset, SizeT* size,
                                const char** path) {
        static char _app_path[4097];
        if (offset) *offset = 0;
        if (size) *size = 0;
        if (path) *path = _app_path;
        std::fill(std::begin(_app_path), std::end(_app_path), '\0');
        if (image_path.size() >= sizeof _app_path) return -1;
        image_path.copy(_app_path, image_path.size());

        const unique_fd image_file = open_for_reading(image_path);
        if (!image_file) return -1;
        const auto section = locate_section(file_source(image_file.get()), RESOURCE_SECTION_NAME);
        if (section.result == section_search::elf32) return -2;
        if (section.result != section_search::found) return -1;
        if (offset) *offset = section.offset;
        if (size) *size = section.size;
        return 0;
    }

    static std::optional<unsigned long> decodeTarOctal(const char* field, std::size_t length) {
        return decode_tar_number(field, length);
    }

    static const blob no_blob_;

  private:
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

#include "sw/resource_section.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sw/byte_source.h"
#include "sw/elf_section.h"
#include "sw/trace.h"

namespace sw {

const payload_reader::blob payload_reader::no_blob_{};

payload_reader::payload_reader() : payload_reader(std::string("/proc/self/exe")) {}

payload_reader::payload_reader(std::string image_path) : image_path_(std::move(image_path)) {
    initialize();
}

payload_status payload_reader::initialize() {
    image_ = detail::unique_fd();
    app_path_.clear();
    section_offset_ = 0;
    section_size_ = 0;
    blobs_.clear();
    status_ = payload_status::no_section;

    detail::unique_fd image_file = detail::open_for_reading(image_path_);
    if (!image_file) return status_;
    const detail::file_source image(image_file.get());
    const auto section = detail::locate_section(image, RESOURCE_SECTION_NAME);
    if (section.result != detail::section_search::found) return status_;
    app_path_ = image_path_;
    section_offset_ = section.offset;
    section_size_ = section.size;

    auto index = detail::index_archive(image, section.offset, section.size);
    if (index.damage) {
        detail::trace("Damaged archive at ", index.damage->offset, ": ", index.damage->what);
        status_ = payload_status::damaged;
        return status_;
    }
    for (auto& member : index.members) {
        blob entry(member.key, member.data_offset, member.size);
        blobs_.insert_or_assign(std::move(member.key), std::move(entry));
    }
    image_ = std::move(image_file);
    status_ = payload_status::indexed;
    return status_;
}

const payload_reader::blob& payload_reader::operator[](const std::string& key) const {
    const auto found = blobs_.find(key);
    return found == blobs_.end() ? no_blob_ : found->second;
}

bool payload_reader::extract(const std::string& key, const std::string& destination,
                             std::optional<mode_t> mode) const {
    return static_cast<bool>(extract_and_open(key, destination, mode));
}

detail::unique_fd payload_reader::extract_and_open(const std::string& key,
                                                   const std::string& destination,
                                                   std::optional<mode_t> mode) const {
    const auto found = blobs_.find(key);
    if (!image_ || found == blobs_.end() || found->second.path().empty()) return detail::unique_fd();
    return detail::write_range_to_file_and_open(image_.get(), found->second.data_offset(),
                                                found->second.size(), destination, mode);
}

int payload_reader::resource_section(unsigned long* offset, unsigned long* size,
                                     const char** path) {
    return resource_section("/proc/self/exe", offset, size, path);
}

int payload_reader::resource_section(const std::string& image_path, unsigned long* offset,
                                     unsigned long* size, const char** path) {
    static char _app_path[4097];
    if (offset) *offset = 0;
    if (size) *size = 0;
    if (path) *path = _app_path;
    std::fill(std::begin(_app_path), std::end(_app_path), '\0');
    if (image_path.size() >= sizeof _app_path) return -1;
    image_path.copy(_app_path, image_path.size());

    const detail::unique_fd image_file = detail::open_for_reading(image_path);
    if (!image_file) return -1;
    const auto section =
        detail::locate_section(detail::file_source(image_file.get()), RESOURCE_SECTION_NAME);
    if (section.result == detail::section_search::elf32) return -2;
    if (section.result != detail::section_search::found) return -1;
    if (offset) *offset = section.offset;
    if (size) *size = section.size;
    return 0;
}

}  // namespace sw

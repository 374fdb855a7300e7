// Opening a packaged runner's payload (payload_file.h): the section, the digest, the walk.

#include "packaging/pack/payload_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "packaging/pack/elf_program.h"
#include "packaging/pack/pack.h"
#include "sw/elf_section.h"
#include "sw/resource_section.h"
#include "sw/zstd_frame.h"

namespace pack {
namespace {

std::string section_problem(sw::detail::section_search result) {
    using sw::detail::section_search;
    switch (result) {
        case section_search::found:
            break;
        case section_search::not_elf:
            return "is not an ELF file";
        case section_search::elf32:
            return "is a 32-bit ELF file; the runner reads only 64-bit ones";
        case section_search::not_elf64:
            return "is not a 64-bit ELF file";
        case section_search::not_little_endian:
            return "is not a little-endian ELF file";
        case section_search::damaged:
            return "is damaged: its ELF header, section header table or section names cannot be "
                   "read in full";
        case section_search::no_section:
            return std::string("has no ") + sw::RESOURCE_SECTION_NAME +
                   " section: it carries no payload";
    }
    return {};
}

}  // namespace

sw::opened_payload payload_file::open(const std::string& path, const std::string& label) {
    // Each check below runs before any object exists: the open, fstat, regular file, section, then
    // digest. A runner that fails any of them is never walked.
    sw::opened_payload opened = sw::open_payload(path, true);
    if (!opened.file) throw failure("cannot read " + label + ": " + error_text(errno));
    struct stat status;
    if (::fstat(opened.file.get(), &status) != 0) {
        throw failure("cannot read " + label + ": " + error_text(errno));
    }
    // Directories, pipes and devices can open successfully, so only a regular file is accepted
    // here.
    if (!S_ISREG(status.st_mode)) throw failure(label + " is not a regular file");
    if (!opened.found()) throw failure(label + " " + section_problem(opened.section.result));
    // A digest fault fails the open, so the walks below only ever see a payload whose digest check
    // passed.
    if (opened.digest.fault != sw::digest_fault::none) {
        throw failure(label + ": damaged payload: " + sw::describe(opened.digest.fault));
    }
    return opened;
}

// open runs first and its result is moved into the private constructor; if open throws, no object
// is built and nothing is left to close.
payload_file::payload_file(const std::string& path, const std::string& label)
    : payload_file(open(path, label), label) {}

payload_file::payload_file(sw::opened_payload opened, const std::string& label)
    : label_(label),
      fd_(std::move(opened.file)),
      image_(fd_.get()),
      section_offset_(opened.section.offset),
      digest_(opened.digest),
      stored_size_(opened.section.size) {
    // The first walk records every entry, and a member for each regular type, under member_key of
    // its name. It returns an empty sink, so no member data is handed over, but walk still checks
    // the frame of a compressed payload.
    walk([this](const sw::detail::archive_entry& entry) {
        entries_.push_back({entry.header, entry.type, entry.name, entry.size, entry.data_offset});
        if (sw::detail::is_regular_type(entry.type)) {
            members_.push_back(
                {std::string(sw::member_key(entry.name)), entry.data_offset, entry.size});
        }
        return sink();
    });
}

std::uint64_t payload_file::unpacked_size() const {
    // A plain payload has no record, so its stored size is the archive size; any other form takes
    // the size the record declares.
    return digest_.form == sw::payload_form::plain ? stored_size_ : digest_.record.unpacked_size;
}

std::unique_ptr<sw::detail::byte_source> payload_file::member_bytes(
    const sw::detail::archive_member& member) const {
    // Any form other than compressed reads a member where it lies in the runner. A compressed one
    // decodes the frame from the section start, with data_offset counted in the decoded archive.
    // Both sources refer to image_.
    if (digest_.form != sw::payload_form::compressed) {
        return std::make_unique<range_source>(image_, member.data_offset, member.size);
    }
    return std::make_unique<sw::detail::zstd_range_source>(image_, section_offset_, stored_size_,
                                                           member.data_offset, member.size);
}

void payload_file::replay(
    const std::function<sink(std::size_t index, const payload_entry& entry)>& open) const {
    std::size_t index = 0;
    const std::string changed = label_ + " changed while being read";
    // Each entry of the second walk must match the stored one in type, name, size and offset; the
    // header is not compared. A walk with an extra entry fails when index reaches entries_.size();
    // one with fewer fails at the count check after the walk.
    walk([&](const sw::detail::archive_entry& entry) {
        if (index == entries_.size()) throw failure(changed);
        const payload_entry& first = entries_[index];
        if (entry.type != first.type || entry.name != first.name || entry.size != first.size ||
            entry.data_offset != first.data_offset) {
            throw failure(changed);
        }
        // open gets the stored entry, and index advances only after the comparison passed.
        return open(index++, first);
    });
    if (index != entries_.size()) throw failure(changed);
}

void payload_file::walk(const std::function<sink(const sw::detail::archive_entry&)>& visit) const {
    std::optional<sw::detail::archive_damage> damage;
    if (digest_.form != sw::payload_form::compressed) {
        // One 64 KiB buffer (64 << 10 = 65536 bytes) is reused for every entry.
        std::vector<char> piece(64 << 10);
        damage = sw::detail::walk_archive(
            image_, section_offset_, stored_size_, [&](const sw::detail::archive_entry& entry) {
                const sink to = visit(entry);
                // The data goes out in buffer-sized pieces. For example, a 150000-byte entry is
                // sent as 65536, 65536 and 18928 bytes. An empty sink skips the loop, so nothing
                // is read.
                for (std::uint64_t done = 0; to && done < entry.size;) {
                    const auto length = static_cast<std::size_t>(
                        std::min<std::uint64_t>(piece.size(), entry.size - done));
                    // A read that fails here is reported as the runner having shrunk after it was
                    // opened.
                    if (!image_.read(entry.data_offset + done, piece.data(), length)) {
                        throw failure(label_ + " became shorter while being read");
                    }
                    to(piece.data(), length);
                    done += length;
                }
            });
    } else {
        sw::detail::zstd_frame_source frame(image_, section_offset_, stored_size_);
        // The frame is checked against the digest record before any entry is visited, so a damaged
        // frame fails without calling visit.
        if (const std::string fault = sw::find_frame_damage(frame, digest_.record);
            !fault.empty()) {
            throw failure(label_ + ": damaged payload: " + fault);
        }
        damage = sw::detail::walk_archive(
            frame, 0, *frame.size(), [&](const sw::detail::archive_entry& entry) {
                const sink to = visit(entry);
                if (!to) return;
                frame.route(entry.data_offset, entry.size,
                            [to](const char* data, std::size_t length) {
                                to(data, length);
                                return true;
                            });
            });
        // finish runs only when the archive walk found no damage. The frame's fault is checked in
        // either case and throws before any archive damage is reported.
        if (!damage) frame.finish();
        if (!frame.fault().empty()) throw failure(label_ + ": damaged payload: " + frame.fault());
    }
    if (damage) {
        throw failure(label_ + ": damaged " + sw::describe_archive_damage(*damage));
    }
}

std::vector<sw::detail::archive_member> archive_members(const sw::detail::byte_source& image,
                                                        std::uint64_t offset, std::uint64_t size,
                                                        std::string& damage) {
    // On damage the text is set but the members index_archive holds are still returned, so callers
    // must test damage themselves. On success the text is left as the caller passed it.
    const auto index = sw::detail::index_archive(image, offset, size);
    if (index.damage) {
        damage = "damaged " + sw::describe_archive_damage(*index.damage);
    }
    // index_archive keeps repeated keys in archive order.
    return index.members;
}

}  // namespace pack

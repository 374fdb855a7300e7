/*
 * Finds the payload section in an ELF image, checks its digest record and gives access to the
 * archive members inside it. payload_reader::initialize resets all state, opens the image, and
 * keeps the descriptor in image_ only when the payload is intact: a plain archive is indexed into
 * blobs_ by absolute data offsets, and a compressed one is checked as a zstd frame and left to be
 * decoded while staging. stage writes the chosen members into a file_batch without committing
 * them, and staged_payload::commit then applies an optional keep filter and commits the batch. The
 * free functions and resource_section each open the image again for a single question.
 */
#include "sw/resource_section.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "sw/byte_source.h"
#include "sw/elf_section.h"
#include "sw/file_writer.h"
#include "sw/payload_layout.h"
#include "sw/runner_note.h"
#include "sw/trace.h"
#include "sw/zstd_frame.h"

namespace sw {

// The empty blob that operator[] returns for an unknown key, so callers always receive a
// reference.
const payload_reader::blob payload_reader::no_blob_{};

// Returns early with no file or no found section, so callers test found() first; with `verify` the
// digest is checked over the section's bytes, and otherwise only the stored record is read.
opened_payload open_payload(const std::string& image_path, bool verify) {
    opened_payload opened;
    opened.file = detail::open_for_reading(image_path);
    if (!opened.file) return opened;
    const detail::file_source image(opened.file.get());
    opened.section = detail::locate_section(image, RESOURCE_SECTION_NAME);
    if (opened.section.result != detail::section_search::found) return opened;
    opened.digest = verify ? check_payload_digest(image, opened.section.offset, opened.section.size)
                           : read_digest_record(image, opened.section.size);
    return opened;
}

// Damage at byte 1536, for example, reads "archive at 1536: " followed by its reason.
std::string describe_archive_damage(const detail::archive_damage& damage) {
    return "archive at " + std::to_string(damage.offset) + ": " + damage.what;
}

// Gives nullopt both when the image has no payload and when it is intact; only a digest fault
// produces text.
std::optional<std::string> find_payload_damage(const std::string& image_path) {
    const opened_payload opened = open_payload(image_path, true);
    if (!opened.found() || opened.digest.fault == digest_fault::none) return std::nullopt;
    return describe(opened.digest.fault);
}

// Reads the record without verifying: a plain payload's size is its section size, and a compressed
// one's is the unpacked size in the record.
std::optional<std::uint64_t> unpacked_payload_size(const std::string& image_path) {
    const opened_payload opened = open_payload(image_path, false);
    if (!opened.found() || opened.digest.fault != digest_fault::none) return std::nullopt;
    return opened.digest.form == payload_form::plain ? opened.section.size
                                                     : opened.digest.record.unpacked_size;
}

// False when the image cannot be opened, has no note section, or has one shorter than runner_note;
// otherwise the note's leading bytes must equal RUNNER_NOTE exactly.
bool carries_runner_note(const std::string& image_path) {
    const detail::unique_fd image_file = detail::open_for_reading(image_path);
    if (!image_file) return false;
    const detail::file_source image(image_file.get());
    const auto note = detail::find_named_section(image, RUNNER_NOTE_SECTION).location;
    runner_note stored;
    return note.result == detail::section_search::found && note.size >= sizeof stored &&
           image.read(note.offset, &stored, sizeof stored) &&
           std::memcmp(&stored, &RUNNER_NOTE, sizeof stored) == 0;
}

// Empty means intact; the frame's own fault takes precedence over an unpacked size that disagrees
// with the record.
std::string find_frame_damage(const detail::zstd_frame_source& frame, const digest_record& record) {
    if (!frame.fault().empty()) return frame.fault();
    if (frame.size() != record.unpacked_size) return describe(digest_fault::unpacked_size);
    return {};
}

payload_reader::payload_reader() : payload_reader(std::string("/proc/self/exe")) {}

payload_reader::payload_reader(std::string image_path) : image_path_(std::move(image_path)) {
    initialize();
}

// Everything is reset before the search, so a repeated call after a failure keeps no stale index
// or descriptor; status stays no_section unless a section is found.
payload_status payload_reader::initialize() {
    image_ = detail::unique_fd();
    app_path_.clear();
    section_offset_ = 0;
    section_size_ = 0;
    blobs_.clear();
    status_ = payload_status::no_section;
    form_ = payload_form::plain;
    keeps_files_ = true;

    opened_payload opened = open_payload(image_path_, true);
    if (!opened.found()) return status_;
    const detail::file_source image(opened.file.get());
    const detail::section_location& section = opened.section;
    app_path_ = image_path_;
    section_offset_ = section.offset;
    section_size_ = section.size;

    const digest_check& check = opened.digest;
    form_ = check.form;
    keeps_files_ =
        form_ == payload_form::plain || (check.record.flags & DIGEST_FLAG_KEEP_FILES) != 0;
    // On any fault image_ stays empty, so extract and stage refuse to read.
    if (check.fault != digest_fault::none) {
        detail::trace("Damaged payload: ", describe(check.fault));
        status_ = payload_status::damaged;
        return status_;
    }
    // A compressed payload is not indexed here: blobs_ stays empty, and its members are reached by
    // walking the decoded frame in stage.
    if (form_ == payload_form::compressed) {
        const detail::zstd_frame_source frame(image, section.offset, section.size);
        if (const std::string fault = find_frame_damage(frame, check.record); !fault.empty()) {
            detail::trace("Damaged payload: ", fault);
            status_ = payload_status::damaged;
            return status_;
        }
        image_ = std::move(opened.file);
        status_ = payload_status::indexed;
        return status_;
    }

    // The plain archive is indexed in place; data offsets are positions in the image, so members
    // are copied straight from it.
    auto index = detail::index_archive(image, section.offset, section.size);
    if (index.damage) {
        detail::trace("Damaged ", describe_archive_damage(*index.damage));
        status_ = payload_status::damaged;
        return status_;
    }
    for (auto& member : index.members) {
        blob entry(member.key, member.data_offset, member.size);
        // `entry` copies the key before it is moved; insert_or_assign means a key that appears
        // again later in the archive replaces the earlier entry.
        blobs_.insert_or_assign(std::move(member.key), std::move(entry));
    }
    image_ = std::move(opened.file);
    status_ = payload_status::indexed;
    return status_;
}

const payload_reader::blob& payload_reader::operator[](const std::string& key) const {
    const auto found = blobs_.find(key);
    return found == blobs_.end() ? no_blob_ : found->second;
}

// Works only with indexed plain members, since blobs_ is empty for a compressed payload. "out/app"
// splits into the folder "out/" and the name "app", while "app" is created in ".".
bool payload_reader::extract(const std::string& key, const std::string& destination,
                             std::optional<mode_t> mode) const {
    const auto found = blobs_.find(key);
    if (!image_ || found == blobs_.end() || found->second.path().empty()) return false;
    const auto slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash + 1);
    const detail::unique_fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return false;
    if (!mode) {
        // A plain create's mode: 0666 less the umask, which is read by setting it (the runner has
        // one thread).
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    file_batch batch(directory.get());
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    const int file = batch.add(name, *mode);
    // Short-circuits: the bytes are copied only if the file was added, and the batch is committed
    // only if the copy succeeded.
    return file >= 0 &&
           detail::copy_range(image_.get(), found->second.data_offset(), found->second.size(),
                              file) &&
           batch.commit().failed.empty();
}

staged_payload payload_reader::stage(
    int directory, const std::function<member_target(const std::string& key)>& choose) const {
    staged_payload staged(directory);
    unpack_result& outcome = staged.outcome_;
    if (!valid()) {
        outcome.result = unpack_result::outcome::damaged;
        return staged;
    }
    file_batch& batch = *staged.batch_;
    // The name in the folder of each key written.
    std::map<std::string, std::string>& names = staged.names_;
    // The descriptor to write the member `key` through; -1 when it is skipped, and when the
    // unpacking ends here, with `outcome` saying why.
    const auto begin_member = [&](const std::string& key) {
        const member_target target = choose(key);
        if (target.what == member_target::action::skip) return -1;
        // The name is recorded before a refusal or a failed add so that the outcome names it, and
        // cleared once the file exists.
        outcome.failed_name = target.name;
        if (target.what == member_target::action::refuse) {
            outcome.result = unpack_result::outcome::refused;
            return -1;
        }
        const int file = batch.add(target.name, target.mode);
        if (file < 0) {
            outcome.result = unpack_result::outcome::write_failed;
            return -1;
        }
        outcome.failed_name.clear();
        names[key] = target.name;
        return file;
    };
    const auto ended = [&outcome] { return outcome.result != unpack_result::outcome::done; };
    // Nothing of a payload that did not come through whole is left to commit.
    const auto end = [&staged] {
        staged.batch_->discard();
        staged.names_.clear();
        return std::move(staged);
    };

    if (streamed()) {
        const detail::file_source image(image_.get());
        detail::zstd_frame_source frame(image, section_offset_, section_size_);
        // The name of the member whose bytes are being written.
        std::string routed_name;
        const auto damage = detail::walk_archive(
            frame, 0, frame.size().value_or(0), [&](const detail::archive_entry& entry) {
                // Directories and other non-regular entries are skipped, and once the outcome has
                // ended the remaining entries are ignored.
                if (ended() || !detail::is_regular_type(entry.type)) return;
                const std::string key(member_key(entry.name));
                const int file = begin_member(key);
                if (file < 0) return;
                // Kept so that a sink failure during decoding can report which member it was
                // writing.
                routed_name = names[key];
                frame.route(entry.data_offset, entry.size,
                            [file](const char* data, std::size_t length) {
                                return detail::write_all(file, data, length);
                            });
            });
        // A refusal ends the walk's use: the frame is not decoded further.
        if (ended()) return end();
        // finish decodes whatever remains and is called only when the walk found no damage.
        const bool whole = !damage && frame.finish();
        // A write failure is checked before damage, so it is reported as write_failed rather than
        // as a damaged payload.
        if (frame.sink_failed()) {
            outcome.result = unpack_result::outcome::write_failed;
            outcome.failed_name = routed_name;
            return end();
        }
        if (!whole) {
            if (!frame.fault().empty()) {
                detail::trace("Damaged payload: ", frame.fault());
            } else if (damage) {
                detail::trace("Damaged ", describe_archive_damage(*damage));
            }
            outcome.result = unpack_result::outcome::damaged;
            return end();
        }
    } else {
        for (const auto& [key, member] : blobs_) {
            const int file = begin_member(key);
            // Checked before `file < 0`, because a skip, a refusal and a failed add all return -1
            // and only the latter two end the outcome.
            if (ended()) return end();
            if (file < 0) continue;
            if (!detail::copy_range(image_.get(), member.data_offset(), member.size(), file)) {
                outcome.result = unpack_result::outcome::write_failed;
                outcome.failed_name = names[key];
                return end();
            }
        }
    }
    return staged;
}

unpack_result payload_reader::unpack(
    int directory, const std::function<member_target(const std::string& key)>& choose) const {
    // Stages and commits at once with no keep filter, so every staged member is committed.
    return stage(directory, choose).commit();
}

staged_payload::staged_payload(int directory) : batch_(std::make_unique<file_batch>(directory)) {}

// outcome_ is moved out, so a later commit no longer sees the earlier result. With no `keep` every
// staged file is committed; otherwise rejected keys are dropped from the batch first.
unpack_result staged_payload::commit(const std::function<bool(const std::string& key)>& keep) {
    unpack_result result = std::move(outcome_);
    if (result.result != unpack_result::outcome::done) return result;
    for (auto it = names_.begin(); it != names_.end();) {
        if (keep && !keep(it->first)) {
            batch_->drop(it->second);
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
    file_batch::committed committed = batch_->commit();
    if (!committed.failed.empty()) {
        result.result = unpack_result::outcome::write_failed;
        result.failed_name = committed.failed;
        return result;
    }
    for (const auto& [key, name] : names_)
        result.files[key] = {name, std::move(committed.files[name])};
    return result;
}

int payload_reader::resource_section(unsigned long* offset, unsigned long* size,
                                     const char** path) {
    return resource_section("/proc/self/exe", offset, size, path);
}

int payload_reader::resource_section(const std::string& image_path, unsigned long* offset,
                                     unsigned long* size, const char** path) {
    // One static buffer is shared by every call, and `path` points into it, so each call
    // overwrites what the previous one returned.
    static char _app_path[4097];
    if (offset) *offset = 0;
    if (size) *size = 0;
    if (path) *path = _app_path;
    // Zeroing the whole buffer terminates the copied path, because std::string::copy writes no
    // terminator; a path of 4097 bytes or more returns -1.
    std::fill(std::begin(_app_path), std::end(_app_path), '\0');
    if (image_path.size() >= sizeof _app_path) return -1;
    image_path.copy(_app_path, image_path.size());

    const detail::unique_fd image_file = detail::open_for_reading(image_path);
    if (!image_file) return -1;
    const auto section =
        detail::locate_section(detail::file_source(image_file.get()), RESOURCE_SECTION_NAME);
    // -2 marks a 32-bit ELF image, and -1 every other failure, including an image without the
    // section.
    if (section.result == detail::section_search::elf32) return -2;
    if (section.result != detail::section_search::found) return -1;
    if (offset) *offset = section.offset;
    if (size) *size = section.size;
    return 0;
}

}  // namespace sw

#pragma once

// The reader of the payload that travels in the runner's own executable file: a tar archive
// stored in the never-loaded ELF section ".blobres", either as it is or compressed, and then
// checked by the digest section beside it (sw/payload_digest.h). Constructing a reader opens the
// file, finds the section and checks its digest when it has one, so nothing of a damaged payload
// is ever used. An archive stored as it is is walked once and its regular members indexed by key
// (the member name without a leading "./"); `extract` then copies one member out into a file of
// its own, through the descriptor that the walk read. `unpack` writes the members that the caller
// wants into one folder, all or none, whatever the form: a compressed archive, which can only be
// read in one pass from start to end, is walked while it is decompressed. The ELF, tar and zstd
// formats are read by plain functions and classes (sw/elf_section.h, sw/tar_archive.h,
// sw/zstd_frame.h); this class is the face that the runner uses.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sw/elf_section.h"
#include "sw/file_access.h"
#include "sw/file_writer.h"
#include "sw/payload_digest.h"
#include "sw/tar_archive.h"

namespace sw {

namespace detail {
class zstd_frame_source;
}

inline constexpr char RESOURCE_SECTION_NAME[] = ".blobres";

// What constructing a reader found.
enum class payload_status {
    indexed,
    // The file cannot be opened, or is no ELF64 file with a usable ".blobres" section.
    no_section,
    // The section's archive is damaged or cannot be read, or its digest does not match.
    damaged,
};

// What `unpack` does with one member, by its key: write it under `name` in the folder, with
// `mode`; pass over it; or refuse the whole payload.
struct member_target {
    enum class action { skip, write, refuse } what = action::skip;
    std::string name;
    mode_t mode = 0;
};

// A member that `unpack` wrote: its name in the folder and a read-only descriptor of the bytes
// written (see file_batch::commit).
struct unpacked_file {
    std::string name;
    detail::unique_fd file;
};

struct unpack_result {
    enum class outcome { done, damaged, refused, write_failed } result = outcome::done;
    // The name of the member that was refused or could not be written.
    std::string failed_name;
    // By key; for a key that the archive holds more than once, its last member.
    std::map<std::string, unpacked_file> files;
};

// The members of a payload written to temporary files in a folder (payload_reader::stage), which
// take their names only when committed, all together.
class staged_payload {
  public:
    // Lets the files of the keys that `keep` keeps (every one without `keep`) take their names and
    // removes the others: the result, with a read-only descriptor of each file that took its name.
    unpack_result commit(const std::function<bool(const std::string& key)>& keep = {});

  private:
    friend class payload_reader;
    explicit staged_payload(int directory);

    std::unique_ptr<file_batch> batch_;
    // The name in the folder of each key written.
    std::map<std::string, std::string> names_;
    unpack_result outcome_;
};

// A packaged runner, opened: its file, where its payload section lies, and what its digest
// section says. The one way that the reader, user mode's checks and pack open a runner.
struct opened_payload {
    detail::unique_fd file;
    detail::section_location section;
    digest_check digest;

    // Whether the file could be opened and carries a payload section.
    bool found() const { return file && section.result == detail::section_search::found; }
};

// Opens the file at `image_path` and finds its payload section and digest record; with `verify`,
// checks the digest of every stored byte as well (check_payload_digest), else reads the record
// alone (read_digest_record).
opened_payload open_payload(const std::string& image_path, bool verify);

// A damaged archive in words, as the trace and pack say it: "archive at OFFSET: WHAT", the offset
// counted from the archive's start.
std::string describe_archive_damage(const detail::archive_damage& damage);

// Why the payload of the executable file at `image_path` is damaged, as far as its digest section
// tells without unpacking it (see check_payload_digest), or nothing: also for a plain payload,
// which has no digest, and for a file without a payload.
std::optional<std::string> find_payload_damage(const std::string& image_path);

// Whether the file at `image_path` is a runner of this project: an ELF file that carries the
// runner note (sw/runner_note.h). A runner started through the dynamic loader finds the loader at
// /proc/self/exe, which is not.
bool carries_runner_note(const std::string& image_path);

// The size of the archive in the payload of the file at `image_path`, unpacked, as far as the
// section headers and the digest record tell, without reading the archive: the room that
// unpacking needs at most. Nothing when the file has no payload or the record cannot be read.
std::optional<std::uint64_t> unpacked_payload_size(const std::string& image_path);

// Why the compressed payload that `frame` reads is damaged, as far as its frame header and the
// digest record tell before anything is decoded: the decoder's fault, or a content size other
// than the record's unpacked size; empty when neither is found.
std::string find_frame_damage(const detail::zstd_frame_source& frame, const digest_record& record);

class payload_reader {
  public:
    // One indexed member: its key, the file offset of its first data byte and its size.
    class blob {
      public:
        blob() = default;
        blob(std::string path, std::uint64_t data_offset, std::uint64_t size)
            : path_(std::move(path)), data_offset_(data_offset), size_(size) {}

        const std::string& path() const { return path_; }
        std::uint64_t data_offset() const { return data_offset_; }
        std::uint64_t size() const { return size_; }

      private:
        std::string path_;
        std::uint64_t data_offset_ = 0;
        std::uint64_t size_ = 0;
    };

    using TARFileHeader = detail::TARFileHeader;
    static constexpr std::size_t BLOCK_SIZE = detail::TAR_BLOCK_SIZE;

    // Reads the running executable.
    payload_reader();

    // Reads the executable file at `image_path`.
    explicit payload_reader(std::string image_path);

    // Opens the file, finds the section, checks the digest when there is a digest section, and
    // indexes an archive stored as it is. A digest section that does not fit the payload is traced
    // as "Damaged payload: WHAT" (e.g. "Damaged payload: digest mismatch"), a damaged archive as
    // "Damaged archive at OFFSET: WHAT", the offset counted from the archive's start. Unless the
    // result is `indexed`, the reader is invalid and its index empty, so nothing of a damaged
    // payload is ever extracted. A compressed payload is indexed only by `unpack`.
    payload_status initialize();

    payload_form form() const { return form_; }
    // Whether the payload can only be read by `unpack`.
    bool streamed() const { return form_ == payload_form::compressed; }
    // Whether root mode keeps the unpacked files once the installer has ended: when the payload's
    // record says so (pack --keep-files), and for a plain payload, which has no record.
    bool keeps_files() const { return keeps_files_; }

    // Writes each regular member that `choose` wants into the folder open at `directory`, as one
    // batch (sw/file_writer.h): the members of a stored or plain payload from the index, in key
    // order; a compressed payload while it is decompressed, in one pass, in archive order. Only
    // once every file is whole, and a frame has ended whole (checksum, content size, nothing
    // after it), do the files take their names; on damage, a refused member or a failed write no
    // file takes a name and none is left. Damage is traced as by `initialize`, a frame's as
    // "Damaged payload: WHAT".
    unpack_result unpack(int directory,
                         const std::function<member_target(const std::string& key)>& choose) const;

    // Writes the members as `unpack` does, but leaves them unnamed until the result is committed,
    // so that what else is known by then (the system's own runtime library) can decide which of
    // them take their names.
    staged_payload stage(int directory,
                         const std::function<member_target(const std::string& key)>& choose) const;

    bool valid() const { return status_ == payload_status::indexed; }
    payload_status status() const { return status_; }
    const std::map<std::string, blob>& blobs() const { return blobs_; }
    // The path of a valid reader's file; empty while the reader is invalid.
    const std::string& application_path() const { return app_path_; }
    std::uint64_t section_offset() const { return section_offset_; }
    std::uint64_t section_size() const { return section_size_; }

    // The entry under `key`, or the empty `no_blob_` when there is none.
    const blob& operator[](const std::string& key) const;

    // Copies the member under `key` of a stored or plain payload into `destination`, a batch of
    // one file (sw/file_writer.h): the file is replaced in one step, with `mode` when given, else
    // 0666 less the umask. A member of size 0 gives an empty file. False for an unknown key, an
    // invalid reader or when the copy fails; the destination is then unchanged.
    bool extract(const std::string& key, const std::string& destination,
                 std::optional<mode_t> mode = std::nullopt) const;

    // Finds the ".blobres" section of the running executable; see the overload below.
    static int resource_section(unsigned long* offset, unsigned long* size, const char** path);

    // Finds the ".blobres" section of the ELF64 file at `image_path` (see
    // detail::locate_section). Each output may be null. Returns 0 and the section's file offset
    // and size when found; -2 for a 32-bit ELF file; -1 in every other case, the offset and size
    // then 0. `path` receives a copy of `image_path` that lives as long as the process.
    static int resource_section(const std::string& image_path, unsigned long* offset,
                                unsigned long* size, const char** path);

    static const blob no_blob_;

  private:
    // The file that `initialize` reads: /proc/self/exe unless another path was given.
    std::string image_path_;
    // Open while the reader is valid; `extract` copies from it.
    detail::unique_fd image_;
    std::string app_path_;
    std::uint64_t section_offset_ = 0;
    std::uint64_t section_size_ = 0;
    std::map<std::string, blob> blobs_;
    payload_status status_ = payload_status::no_section;
    payload_form form_ = payload_form::plain;
    bool keeps_files_ = true;
};

}  // namespace sw

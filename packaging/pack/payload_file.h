#pragma once

// A packaged runner's payload in any form, read and checked by the runner's own rules (sw/), with
// every entry that --list and --extract show. The digest of a digested payload is checked first;
// a compressed one is decompressed, when its members' bytes are needed, into an unnamed temporary
// file, from which they are read as from a stored archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sw/byte_source.h"
#include "sw/file_access.h"
#include "sw/payload_digest.h"
#include "sw/payload_layout.h"
#include "sw/tar_archive.h"

namespace pack {

// An entry of the archive with its own header block.
struct payload_entry {
    sw::detail::TARFileHeader header;
    char type;
    std::string name;
    std::uint64_t size;
    std::uint64_t data_offset;
};

class payload_file {
  public:
    // Opens the runner at `path`, checks its digest and walks its payload; throws `failure` with
    // the reason, worded for the runner at `label` (its path, or what it is to the caller).
    // Without `with_data` the members' bytes of a compressed payload are decoded and checked but
    // not kept, and the data offsets mean nothing.
    payload_file(const std::string& path, const std::string& label, bool with_data = true);

    const std::string& path() const { return path_; }
    // The file that holds the members' bytes at the entries' data offsets.
    int fd() const { return archive_fd_ ? archive_fd_.get() : fd_.get(); }
    const sw::detail::byte_source& image() const {
        return archive_image_ ? *archive_image_ : image_;
    }
    const sw::digest_check& digest() const { return digest_; }
    std::uint64_t stored_size() const { return stored_size_; }
    const std::vector<payload_entry>& entries() const { return entries_; }
    // The regular members, in archive order and with repeated keys kept.
    const std::vector<sw::detail::archive_member>& members() const { return members_; }

  private:
    std::string path_;
    sw::detail::unique_fd fd_;
    sw::detail::file_source image_;
    sw::detail::unique_fd archive_fd_;
    std::optional<sw::detail::file_source> archive_image_;
    sw::digest_check digest_;
    std::uint64_t stored_size_ = 0;
    std::vector<payload_entry> entries_;
    std::vector<sw::detail::archive_member> members_;
};

// The regular members of the archive that `image` holds in [offset, offset + size), or the
// damage as "damaged archive at OFFSET: WHAT".
std::vector<sw::detail::archive_member> archive_members(const sw::detail::byte_source& image,
                                                        std::uint64_t offset, std::uint64_t size,
                                                        std::string& damage);

// Why the members do not have the runner's layout, or an empty text when they do.
std::string layout_problem(const sw::layout_check& check);

// The warnings for the installer that a payload holds or that is packed, each a sentence that
// follows the installer's label: that the runner's runtime library is never loaded, and which
// symbol versions a system at level 30 lacks. `runtime` is the packaged runtime library, if any.
std::vector<std::string> installer_warnings(const sw::detail::byte_source& installer,
                                            const sw::detail::byte_source* runtime);

}  // namespace pack

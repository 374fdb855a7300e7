#pragma once

// A packaged runner's payload in any form, read and checked by the runner's own rules (sw/), with
// every entry that --list and --extract show. The digest of a digested payload is checked first;
// a compressed one is walked as it is decompressed, and nothing of it is ever written to disk: a
// member's bytes are decoded again from the frame when they are needed, so a small runner that
// unpacks to gigabytes fills no disk of whoever inspects it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sw/byte_source.h"
#include "sw/file_access.h"
#include "sw/payload_digest.h"
#include "sw/payload_layout.h"
#include "sw/resource_section.h"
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
    // Receives a member's data in pieces.
    using sink = std::function<void(const char* data, std::size_t length)>;

    // Opens the runner at `path`, checks its digest and walks its payload once, decoding and
    // checking a compressed one without keeping it; throws `failure` with the reason, worded for
    // the runner at `label` (its path, or what it is to the caller).
    payload_file(const std::string& path, const std::string& label);

    const std::string& label() const { return label_; }
    const sw::digest_check& digest() const { return digest_; }
    std::uint64_t stored_size() const { return stored_size_; }
    // The size of the archive once unpacked, as the digest record declares it.
    std::uint64_t unpacked_size() const;
    const std::vector<payload_entry>& entries() const { return entries_; }
    // The regular members, in archive order and with repeated keys kept.
    const std::vector<sw::detail::archive_member>& members() const { return members_; }

    // The bytes of a regular member: read where they lie in the runner, or decoded again from the
    // frame of a compressed payload. The source lives no longer than this object.
    std::unique_ptr<sw::detail::byte_source> member_bytes(
        const sw::detail::archive_member& member) const;

    // Walks the payload a second time and hands the data of each entry, in archive order, to the
    // sink that `open` gives for it (an empty one passes over it). When `open` is called for an
    // entry, the data of the one before has been handed over whole. Throws `failure` when the
    // payload is no longer what the first walk found.
    void replay(
        const std::function<sink(std::size_t index, const payload_entry& entry)>& open) const;

  private:
    // The runner at `path` opened the one way every runner is opened, its digest checked; throws
    // `failure` worded for `label`.
    static sw::opened_payload open(const std::string& path, const std::string& label);
    payload_file(sw::opened_payload opened, const std::string& label);

    // Walks the archive, decoding a compressed one, and hands the data of each entry to the sink
    // that `visit` gives for it; throws `failure` on damage.
    void walk(const std::function<sink(const sw::detail::archive_entry& entry)>& visit) const;

    std::string label_;
    sw::detail::unique_fd fd_;
    sw::detail::file_source image_;
    std::uint64_t section_offset_ = 0;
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

#pragma once

// The archive that pack writes from an installer and a runtime library, in the layout that the
// runner unpacks (sw/payload_layout.h): its members and its size, known before it is written.

#include <cstdint>
#include <string>
#include <vector>

#include "sw/tar_archive.h"

namespace sw {

// The members of a payload in the runner's layout: "./VirdPlugin.Installer/" (a directory, mode
// 0775), then the installer (0775) and optionally the runtime library (0755).
struct payload_member {
    std::string name;  // the member name, "./VirdPlugin.Installer/..."
    unsigned mode;
    std::uint64_t size;
};
std::vector<payload_member> packaged_members(const std::string& installer_name,
                                             std::uint64_t installer_size, bool with_runtime,
                                             std::uint64_t runtime_size);

// Where the installer's data starts in the archive: its header follows the directory's, and its
// data follows its own header.
inline constexpr std::uint64_t INSTALLER_DATA_OFFSET = 2 * detail::TAR_BLOCK_SIZE;

// The size of the archive of the work directory and `members`: the headers, the data in whole
// blocks, and at least two zero blocks, filled up to whole records.
std::uint64_t packaged_archive_size(const std::vector<payload_member>& members);

}  // namespace sw

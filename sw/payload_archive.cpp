/*
 * Lists the payload's members under the work directory and computes the archive's size before any
 * byte is written, from the block-sized headers and padded member data.
 */
#include "sw/payload_archive.h"

#include "sw/payload_layout.h"

namespace sw {

std::vector<payload_member> packaged_members(const std::string& installer_name,
                                             std::uint64_t installer_size, bool with_runtime,
                                             std::uint64_t runtime_size) {
    const std::string directory = std::string("./") + WORK_DIR_NAME + "/";
    std::vector<payload_member> members{{directory + installer_name, 0775, installer_size}};
    if (with_runtime) members.push_back({directory + RUNTIME_NAME, 0755, runtime_size});
    return members;
}

std::uint64_t packaged_archive_size(const std::vector<payload_member>& members) {
    // The directory's header, then each member's header and data.
    std::uint64_t size = detail::TAR_BLOCK_SIZE;
    for (const auto& member : members) {
        // Each member adds a header block plus its data padded by detail::tar_padding; e.g. two
        // members give three header blocks in all, counting the directory's.
        size += detail::TAR_BLOCK_SIZE + member.size + detail::tar_padding(member.size);
    }
    // detail::tar_archive_size adds the closing zero blocks and the fill up to whole records.
    return detail::tar_archive_size(size);
}

}  // namespace sw

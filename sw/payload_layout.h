#pragma once

// The layout of a packaged runner's payload. How root mode takes each member (classify_member:
// the runtime library, an installer, or refused) is the one rule that root mode, pack and the
// tests share. pack holds what it writes and checks to a stricter layout (check_layout): every
// regular member lies directly in the work directory "VirdPlugin.Installer/"; exactly one of them
// is the installer, and at most one is the runtime library "libstdc++.so.6".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sw/tar_archive.h"

namespace sw {

inline constexpr char WORK_DIR_NAME[] = "VirdPlugin.Installer";
inline constexpr char RUNTIME_NAME[] = "libstdc++.so.6";

enum class member_role {
    // A file that root mode makes executable (0555); it starts the last of them in key order.
    installer,
    // A runtime library (its file name holds "libstdc"), written (0644) only where the system's
    // own is too old, and never started.
    runtime,
    // Not written at all: root mode refuses the whole payload.
    refused,
};

struct member_class {
    member_role role = member_role::refused;
    // The file's name in the work directory, for a member that root mode writes.
    std::string name;
    // Why root mode refuses the member, for a refused one.
    std::string reason;
};

// How root mode takes the member `key`. It writes a member only straight into the work directory,
// under `name`, the key's last part: a key outside it, or in a folder below it (which root mode
// does not make), or with an empty, "." or ".." part is refused.
member_class classify_member(std::string_view key);

enum class layout_fault {
    none,
    // A member that root mode refuses (classify_member says why, in `reason`).
    refused_by_runner,
    // A runtime library by another name than libstdc++.so.6: root mode would write it beside the
    // installer only on old systems, where the installer's loader would not find it.
    runtime_by_another_name,
    no_installer,
    several_installers,
    several_runtimes,
};

struct layout_check {
    layout_fault fault = layout_fault::none;
    // The key of the offending member, for the first two faults, and why root mode refuses it.
    std::string key;
    std::string reason;
    // The installers' names in the work directory, in archive order.
    std::vector<std::string> installers;
    // The installer and runtime members, when the layout is sound.
    const detail::archive_member* installer = nullptr;
    const detail::archive_member* runtime = nullptr;
    std::size_t runtime_count = 0;
};

// Checks the regular members of an archive, in archive order and with repeated keys kept. The
// result points into `members`.
layout_check check_layout(const std::vector<detail::archive_member>& members);

// Whether `name` may be the installer's name in the work directory: one plain path component,
// neither blank nor holding control characters, and no name the runner takes for the runtime.
enum class installer_name_fault { none, not_plain, blank, control_character, runtime_name };
installer_name_fault check_installer_name(std::string_view name);

}  // namespace sw

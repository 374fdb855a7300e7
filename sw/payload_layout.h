#pragma once

// The layout of a packaged runner's payload, as the runner unpacks and starts it: every regular
// member lies directly in the work directory "VirdPlugin.Installer/"; one of them is the
// installer, and at most one is the runtime library "libstdc++.so.6". pack applies these rules to
// what it is given, to what it writes and to what it checks.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sw/tar_archive.h"

namespace sw {

inline constexpr char WORK_DIR_NAME[] = "VirdPlugin.Installer";
inline constexpr char RUNTIME_NAME[] = "libstdc++.so.6";

enum class layout_fault {
    none,
    // A member that does not lie directly in the work directory; the runner refuses it.
    outside_work_dir,
    // A member that is not the runtime library but is named like one; root mode would take it
    // for an installer.
    runtime_by_another_name,
    no_installer,
    several_installers,
    several_runtimes,
};

struct layout_check {
    layout_fault fault = layout_fault::none;
    // The key of the offending member, for the first two faults.
    std::string key;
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

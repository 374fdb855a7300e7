/*
 * Decides how root mode takes each archive key, and checks a whole member list against pack's
 * stricter layout, using classify_member as the single test for both. check_layout walks the
 * members once in archive order and stops at the first refused member or misnamed runtime; only
 * after the walk does it judge the installer and runtime counts. The pointers it returns point
 * into the caller's vector, so that vector must outlive the result. check_installer_name applies
 * the same runtime test to a proposed installer name.
 */
#include "sw/payload_layout.h"

#include <algorithm>

namespace sw {
namespace {

// A plain substring test: any name holding "libstdc", such as "libstdc++.so.6" or
// "old-libstdc-copy", counts as a runtime.
bool looks_like_runtime(std::string_view name) {
    return name.find("libstdc") != std::string_view::npos;
}

}  // namespace

member_class classify_member(std::string_view key) {
    const std::string prefix = std::string(WORK_DIR_NAME) + "/";
    if (!key.starts_with(prefix)) return {member_role::refused, "", "it lies outside " + prefix};
    const std::string_view rest = key.substr(prefix.size());
    // An empty rest is the work directory's own entry, the key that ends in its slash.
    if (rest.empty() || rest == "." || rest == "..")
        return {member_role::refused, "", "it names no file in " + prefix};
    if (rest.find('/') != std::string_view::npos) {
        // Any further part: a folder below the work directory, which root mode does not make, or
        // an empty, "." or ".." part that would lead elsewhere.
        return {member_role::refused, "", "it does not lie directly in " + prefix};
    }
    // Example: the work directory's prefix followed by "setup" becomes an installer named "setup".
    return {looks_like_runtime(rest) ? member_role::runtime : member_role::installer,
            std::string(rest), ""};
}

layout_check check_layout(const std::vector<detail::archive_member>& members) {
    const std::string prefix = std::string(WORK_DIR_NAME) + "/";
    const std::string runtime_key = prefix + RUNTIME_NAME;
    layout_check check;
    const auto faulty = [&check](layout_fault fault, const std::string& key = {},
                                 const std::string& reason = {}) {
        check.fault = fault;
        check.key = key;
        check.reason = reason;
        // A faulty result clears both pointers, so no member of a rejected layout is handed on;
        // installers and runtime_count keep what was counted so far.
        check.installer = check.runtime = nullptr;
        return check;
    };
    for (const auto& member : members) {
        const member_class taken = classify_member(member.key);
        if (taken.role == member_role::refused)
            return faulty(layout_fault::refused_by_runner, member.key, taken.reason);
        // Only the exact runtime key counts as the runtime. A repeated key raises runtime_count,
        // and the pointer keeps the last such member.
        if (member.key == runtime_key) {
            ++check.runtime_count;
            check.runtime = &member;
        } else if (taken.role == member_role::runtime) {
            return faulty(layout_fault::runtime_by_another_name, member.key);
        } else {
            // Every other accepted member is an installer; a repeated key lists its name twice and
            // then fails as several installers.
            check.installers.push_back(taken.name);
            check.installer = &member;
        }
    }
    // No installer is reported before several installers, and installer faults before runtime
    // faults.
    if (check.installers.empty()) return faulty(layout_fault::no_installer);
    if (check.installers.size() > 1) return faulty(layout_fault::several_installers);
    if (check.runtime_count > 1) return faulty(layout_fault::several_runtimes);
    return check;
}

installer_name_fault check_installer_name(std::string_view name) {
    // The checks run in order, so a name that holds both a slash and a control character is
    // reported as not_plain.
    if (name.empty()) return installer_name_fault::blank;
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return installer_name_fault::not_plain;
    }
    if (std::any_of(name.begin(), name.end(), [](char byte) {
            return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
        })) {
        return installer_name_fault::control_character;
    }
    // Reached only for non-empty names without control characters, so for example "   " is blank.
    if (std::all_of(name.begin(), name.end(), [](char byte) { return byte == ' '; })) {
        return installer_name_fault::blank;
    }
    if (looks_like_runtime(name)) return installer_name_fault::runtime_name;
    return installer_name_fault::none;
}

}  // namespace sw

// The warnings for an installer that pack packs or finds in a payload (payload_file.h).

#include <algorithm>
#include <optional>

#include "packaging/pack/elf_program.h"
#include "packaging/pack/pack.h"
#include "packaging/pack/payload_file.h"
#include "sw/payload_layout.h"

namespace pack {

// Gathers the libstdc++ warnings for an installer; `runtime` is the packaged libstdc++.so.6, or
// null when none is packaged, and an empty result means nothing to warn about.
std::vector<std::string> installer_warnings(const sw::detail::byte_source& installer,
                                            const sw::detail::byte_source* runtime) {
    std::vector<std::string> warnings;
    const auto program = read_elf_program(installer);
    std::optional<elf_program> runtime_program;
    if (runtime != nullptr) {
        runtime_program = read_elf_program(*runtime);
        // Checked only when a runtime is packaged: if the installer would not load the copy beside
        // it through $ORIGIN, that reason is the first warning.
        if (auto reason = runtime_not_used(program)) warnings.push_back(std::move(*reason));
    }
    const std::string fix =
        " (build the installer against an older libstdc++, or link it "
        "statically)";
    // Versions that a level-30 system lacks; these decide the last warning, whatever the packaged
    // runtime defines.
    const auto beyond = versions_beyond_level_30(program);
    if (runtime_program) {
        // Those beyond level 30 have a warning of their own.
        auto lacking = versions_lacking_in(program, *runtime_program);
        // Removing what `beyond` holds keeps one version from being reported twice: if the
        // installer needs versions A and B, the runtime defines neither, and only B is beyond
        // level 30, this warning names A alone.
        std::erase_if(lacking, [&beyond](const std::string& version) {
            return std::find(beyond.begin(), beyond.end(), version) != beyond.end();
        });
        if (!lacking.empty()) {
            warnings.push_back("needs " + join(lacking, ", ") + " of " + sw::RUNTIME_NAME +
                               ", which the packaged " + sw::RUNTIME_NAME +
                               " lacks: it fails to start wherever the runner unpacks that "
                               "runtime, on systems below level 30 (package the " +
                               sw::RUNTIME_NAME + " that the installer was built with)");
        }
    }
    // With nothing beyond level 30, only the runtime warnings gathered above are returned.
    if (beyond.empty()) return warnings;
    const std::string needs = "needs " + join(beyond, ", ") + " of " + sw::RUNTIME_NAME +
                              ", which a level-30 system (libstdc++.so.6.0.30, GCC 12) lacks";
    if (!runtime_program) {
        warnings.push_back(needs +
                           ", and no runtime is packaged: it fails to start on every "
                           "system below level 31" +
                           fix);
        return warnings;
    }
    const auto& provided = runtime_program->version_definitions;
    // True only if the runtime defines every version in `beyond`; one missing version is enough to
    // choose the second wording below.
    const bool runtime_provides = std::all_of(beyond.begin(), beyond.end(), [&](const auto& v) {
        return std::find(provided.begin(), provided.end(), v) != provided.end();
    });
    // Both cases still fail on a level-30 system, where the runner leaves the packaged runtime
    // unused.
    if (runtime_provides) {
        warnings.push_back(needs + ": the runner leaves the packaged " + sw::RUNTIME_NAME +
                           " unused on a system at level 30 or newer, so the installer fails to "
                           "start on one at level 30" +
                           fix);
    } else {
        warnings.push_back(needs + ", and so does the packaged " + sw::RUNTIME_NAME +
                           ": it fails to start wherever the runner leaves that runtime unused "
                           "and wherever it uses it" +
                           fix);
    }
    return warnings;
}

}  // namespace pack

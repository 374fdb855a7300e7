// The text of a payload whose members do not have the runner's layout (payload_file.h).

#include "packaging/pack/pack.h"
#include "packaging/pack/payload_file.h"
#include "sw/payload_layout.h"

namespace pack {

// Maps each layout fault to one message. Callers treat the empty string for none as a pass and
// anything else as the reason for refusal, so every other case returns non-empty text.
std::string layout_problem(const sw::layout_check& check) {
    // The work folder with the trailing slash that member paths carry. Only the no-installer
    // message uses it.
    const std::string work_dir = std::string(sw::WORK_DIR_NAME) + "/";
    switch (check.fault) {
        case sw::layout_fault::none:
            return {};
        case sw::layout_fault::refused_by_runner:
            return "member '" + quote_name(check.key) + "' is refused by the runner, since " +
                   check.reason + ": it unpacks nothing of such a payload";
        case sw::layout_fault::runtime_by_another_name:
            return "member '" + quote_name(check.key) +
                   "' is taken for the runtime library by its name, which pack takes only as " +
                   sw::RUNTIME_NAME + ", the name the installer's loader looks for";
        case sw::layout_fault::no_installer:
            return "the payload holds no installer in " + work_dir;
        case sw::layout_fault::several_installers: {
            std::vector<std::string> names;
            // Each installer name is escaped before joining, because a tar member name may hold
            // any byte.
            for (const auto& name : check.installers) names.push_back(quote_name(name));
            return "the payload holds more than one installer: " + join(names, ", ") +
                   " (pack takes one; the runner would start the last by name)";
        }
        // The count is printed so that a payload with, for example, three copies of the runtime
        // says "3 times" rather than only "more than one".
        case sw::layout_fault::several_runtimes:
            return std::string("the payload holds ") + sw::RUNTIME_NAME + " " +
                   std::to_string(check.runtime_count) + " times";
    }
    return {};
}

}  // namespace pack

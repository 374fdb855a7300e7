#include "runner/options/program_options.h"

namespace vird::plugin::web::runner {

ProgramOptions& GetProgramOptions() {
    static ProgramOptions instance;
    return instance;
}

}  // namespace vird::plugin::web::runner

#pragma once

#include "runner/options/program_options.h"

namespace test_support {

// Turns the trace on (or off) for the scope; the switch is process-wide.
class ScopedDebug {
  public:
    explicit ScopedDebug(bool on = true) : old_(Options().GetIsDebug()) {
        Options().SetIsDebug(on);
    }
    ~ScopedDebug() { Options().SetIsDebug(old_); }
    ScopedDebug(const ScopedDebug&) = delete;
    ScopedDebug& operator=(const ScopedDebug&) = delete;

  private:
    static vird::plugin::web::runner::ProgramOptions& Options() {
        return vird::plugin::web::runner::GetProgramOptions();
    }
    bool old_;
};

}  // namespace test_support

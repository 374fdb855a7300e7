#include "runner/options/program_options.h"

#include "sw/trace.h"

namespace vird::plugin::web::runner {

ProgramOptions& GetProgramOptions() {
    static ProgramOptions instance;
    return instance;
}

namespace {

// The payload reader's lines follow the runner's trace rule: written only while the debug switch
// is on, each on standard output and flushed.
class PayloadReaderTrace final : public sw::trace_sink {
  public:
    bool enabled() const override { return GetProgramOptions().GetIsDebug(); }
    void write_line(const std::string& line) override { Trace(line); }
};

PayloadReaderTrace payload_reader_trace;
// Installed during static initialisation, so every reader that the runner makes traces through it.
[[maybe_unused]] const bool payload_reader_trace_installed =
    (sw::set_trace_sink(&payload_reader_trace), true);

}  // namespace
}  // namespace vird::plugin::web::runner

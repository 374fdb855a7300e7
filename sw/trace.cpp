#include "sw/trace.h"

#include <utility>

namespace sw {
namespace {

// Constant-initialised, so a sink installed during another file's static initialisation stays.
constinit trace_sink* installed_sink = nullptr;

}  // namespace

trace_sink* set_trace_sink(trace_sink* sink) noexcept {
    return std::exchange(installed_sink, sink);
}

namespace detail {

trace_sink* current_trace_sink() noexcept {
    return installed_sink;
}

}  // namespace detail
}  // namespace sw

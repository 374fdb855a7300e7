#pragma once

// The payload reader's trace: lines of text that say what the reader found. The reader writes
// them to whatever sink the program installed, and nowhere while there is none; the reader
// itself knows no switch and no stream.

#include <sstream>
#include <string>

namespace sw {

class trace_sink {
  public:
    virtual ~trace_sink() = default;

    // Whether lines are wanted now. Asked before each line, so a change takes effect at once and
    // no line is formatted for nobody.
    virtual bool enabled() const = 0;

    // One line, without its line end.
    virtual void write_line(const std::string& line) = 0;
};

// Installs `sink` for the whole process (null: no trace) and returns the one it replaces.
trace_sink* set_trace_sink(trace_sink* sink) noexcept;

namespace detail {

trace_sink* current_trace_sink() noexcept;

// Writes the pieces as one line to the installed sink, when it wants lines.
template <typename... Pieces>
void trace(const Pieces&... pieces) {
    trace_sink* const sink = current_trace_sink();
    if (sink == nullptr || !sink->enabled()) return;
    std::ostringstream line;
    (line << ... << pieces);
    sink->write_line(line.str());
}

}  // namespace detail
}  // namespace sw

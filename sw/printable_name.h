#pragma once

// Names that come from outside (archive members, file names that another user chose, paths on
// the command line) as they are shown on a terminal or in a trace line.

#include <string>
#include <string_view>

namespace sw {

// The name as tar prints it in the C locale: printable ASCII as it is, the backslash and every
// other byte escaped, so that no byte of it reaches the terminal as a control sequence or starts
// a line of its own.
std::string quote_name(std::string_view name);

}  // namespace sw

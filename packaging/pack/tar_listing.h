#pragma once

// --list: the entries of a payload as `tar tv` prints them.

#include <string>
#include <vector>

#include "packaging/pack/payload_file.h"

namespace pack {

// The lines `tar tv` prints for the entries, with its widening column of owner and size.
std::vector<std::string> list_lines(const std::vector<payload_entry>& entries);

}  // namespace pack

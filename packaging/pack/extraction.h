#pragma once

// --extract: a payload's files and directories written under a directory, as tar extracts them
// for an ordinary user.

#include <string>

#include "packaging/pack/payload_file.h"

namespace pack {

// Writes the entries of `payload` under `directory`, made when missing. Every name is checked,
// and the free space too, before anything is written.
void extract_entries(const payload_file& payload, const std::string& directory);

}  // namespace pack

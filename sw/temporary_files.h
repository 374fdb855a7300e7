#pragma once

// The temporary files that this process is writing, so that a signal that ends it can remove them
// first. A file is listed, by the folder open at a descriptor and its name there, from its
// creation until it takes its name or is removed.

#include <string>

namespace sw::detail {

void register_temporary_file(int directory, const std::string& name);

// Takes the file off the list once it has its name or is gone.
void forget_temporary_file(int directory, const std::string& name);

// Removes the file and takes it off the list.
void remove_temporary_file(int directory, const std::string& name);

// Removes every listed file; safe to call from a signal handler.
void remove_temporary_files() noexcept;

}  // namespace sw::detail

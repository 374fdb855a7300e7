#pragma once

// The pack command's parts: packing a runner (packing.cpp) and looking into a packaged one
// (reading.cpp), on the payload library in sw/.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sw/printable_name.h"

namespace pack {

// A reason to stop with status 1; the text names the file and, where there is one, the fix.
class failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A wrong command line: status 2.
class usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program's name as it was started, for messages.
const std::string& program_name();

// Writes "PROGRAM: warning: TEXT" to standard error.
void warn(const std::string& text);

using sw::quote_name;

// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, const std::string& separator);

// The directory part of `path`, as dirname(1) gives it.
std::string directory_of(std::string path);

// The system's text for `error_number`.
std::string error_text(int error_number);

// The oldest glibc that the runner itself starts on.
inline constexpr char DEFAULT_GLIBC_FLOOR[] = "2.17";

struct pack_options {
    // The payload's form: compressed (the default), stored, or plain (no digest).
    std::string form = "compressed";
    // The compression level; 0 for the default for the archive's size.
    int level = 0;
    std::string runner;
    std::string installer;
    // Given even when empty, which is refused rather than taken for "not given".
    std::optional<std::string> installer_name;
    std::string runtime;
    std::string archive;
    std::string output;
    // The runner keeps the unpacked files once the installer has ended.
    bool keep_files = false;
    // The oldest glibc that the installer and the runtime library must start on; pack warns of
    // the symbol versions they need above it.
    std::string glibc_floor = DEFAULT_GLIBC_FLOOR;
};

void pack_runner(const pack_options& options);

void list_payload(const std::string& runner);
void check_payload(const std::string& runner);
void show_payload_info(const std::string& runner);
void extract_payload(const std::string& runner, const std::string& directory);

// A temporary file that a signal must not leave behind: while one is registered, SIGHUP, SIGINT
// and SIGTERM remove it and end pack with status 1.
void register_temporary(int directory_fd, const std::string& name);
void unregister_temporary();
void handle_interruptions();

}  // namespace pack

#pragma once

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vird::plugin::web::runner {

struct ProcessResult {
    std::string output;  // every byte the command wrote to standard output
    int status = 0;      // raw wait status from pclose, not decoded
};

namespace Process {

// Runs `command` through the shell and captures its standard output; standard error passes
// through. Throws std::runtime_error("popen() failed!") when the shell cannot be started.
ProcessResult Run(const std::string& command);

}  // namespace Process

namespace Helper {

template <typename OutputIterator>
void Split(const std::string& text, char delimiter, OutputIterator out) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) *out++ = piece;
}

std::vector<std::string> Split(const std::string& text, char delimiter);

// One shell word that stands for `text` exactly: single quotes, each embedded single quote
// written as '\''. Nothing inside is expanded, split or run.
std::string QuoteForShell(const std::string& text);

// The command that prints the patch level N of the libstdc++.so.6.0.N that `library_path` links
// to. The path comes from whereis' output and the command runs as root, so it is quoted.
std::string LibraryLevelCommand(const std::string& library_path);

// `command` as run in the C locale by the shell that runs it: the probe reads reports that the
// tools translate into the caller's language. The runner's own environment, which the installer
// inherits, stays as it is.
std::string InCLocale(const std::string& command);

// The patch level of the system's libstdc++.so.6, asked of whereis and stat in the C locale; 0
// when none is found.
int GetVersionLibSTD();

}  // namespace Helper

}  // namespace vird::plugin::web::runner

/*
 * Runs shell commands and captures what they print, and from that finds the patch level of the
 * system's libstdc++.so.6. GetVersionLibSTD asks whereis for the library's path, then hands the
 * first path to a stat pipeline; both commands run in the C locale, and any missing piece gives 0.
 */
#include "runner/process/process.h"

#include <cstdio>
#include <stdexcept>

#include "runner/options/program_options.h"

namespace vird::plugin::web::runner {

ProcessResult Process::Run(const std::string& command) {
    constexpr std::size_t kBufferSize = 10240;
    char buffer[kBufferSize] = {};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen() failed!");

    ProcessResult result;
    try {
        std::size_t count;
        // fread gives 0 at end of output or on a read error; both end the loop.
        while ((count = std::fread(buffer, 1, kBufferSize, pipe)) != 0)
            result.output.append(buffer, count);
    } catch (...) {
        pclose(pipe);
        throw;
    }
    result.status = pclose(pipe);
    return result;
}

std::vector<std::string> Helper::Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    Split(text, delimiter, std::back_inserter(pieces));
    return pieces;
}

std::string Helper::QuoteForShell(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string Helper::LibraryLevelCommand(const std::string& library_path) {
    // stat's first line reads File: /usr/lib/libstdc++.so.6 -> libstdc++.so.6.0.28; its fourth
    // word is the link target, whose fifth dot-separated field is 28.
    return "stat " + QuoteForShell(library_path) +
           " | head -n 1 | sed -e 's/^[[:space:]]*//' | cut -d ' ' -f 4 | cut -d '.' -f 5 |  sed "
           "'s/[^0-9]*//g'";
}

std::string Helper::InCLocale(const std::string& command) {
    // LC_ALL sets every locale category; LANGUAGE goes as well, since a tool that looks it up by
    // itself would still follow it.
    return "export LC_ALL=C; unset LANGUAGE; " + command;
}

int Helper::GetVersionLibSTD() {
    const std::string find_command = InCLocale("whereis libstdc++.so.6 | head -n 1");
    const std::string found = Process::Run(find_command).output;
    Trace("cmd: ", find_command.c_str());
    Trace("result: ", found.c_str());

    const auto lines = Split(found, '\n');
    if (lines.empty()) return 0;
    const auto fields = Split(lines.front(), ' ');
    // whereis prints the name followed by a colon, then any paths; with nothing found only that
    // name remains.
    if (fields.size() < 2) return 0;

    const std::string level_command = InCLocale(LibraryLevelCommand(fields[1]));
    const std::string level_text = Process::Run(level_command).output;
    Trace("cmd: ", level_command.c_str());
    Trace("result: ", level_text.c_str());

    int level = 0;
    std::stringstream stream(level_text, std::ios::in | std::ios::out);
    // Empty or non-numeric output leaves the level at 0.
    stream >> level;
    return level;
}

}  // namespace vird::plugin::web::runner

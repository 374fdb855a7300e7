/*
 * Keeps the arguments after the program name as a token list and answers every lookup by an exact,
 * case-sensitive match of a whole token.
 */
#include "runner/options/cmd_parser.h"

#include <algorithm>

#include "runner/options/program_options.h"

CmdParser::CmdParser(int& argc, char** argv) {
    std::string display;
    for (int i = 1; i < argc; ++i) {
        tokens.emplace_back(argv[i]);
        display += ' ';
        display += argv[i];
    }
    vird::plugin::web::runner::Trace("Args:", display);
}

const std::string& CmdParser::GetCmdOption(const std::string& option) const {
    static const std::string empty_string;
    auto found = std::find(tokens.begin(), tokens.end(), option);
    // For the tokens -user bob, GetCmdOption("-user") moves one past the match and gives bob; a
    // trailing -user gives the shared empty string.
    if (found != tokens.end() && ++found != tokens.end()) return *found;
    return empty_string;
}

bool CmdParser::CmdOptionExists(const std::string& option) const {
    return std::find(tokens.begin(), tokens.end(), option) != tokens.end();
}

// A copy, so a caller may move tokens out of it.
std::vector<std::string> CmdParser::Options() const {
    return tokens;
}

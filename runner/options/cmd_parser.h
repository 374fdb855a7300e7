#pragma once

#include <string>
#include <vector>

// The process arguments as a flat token list. It knows no options of its own: a token means
// something only to the code that looks it up.
class CmdParser {
  public:
    CmdParser(int& argc, char** argv);

    // The token right after the first token equal to `option`, or an empty string when there is
    // none or the option is the last token.
    const std::string& GetCmdOption(const std::string& option) const;
    bool CmdOptionExists(const std::string& option) const;
    std::vector<std::string> Options() const;

  private:
    std::vector<std::string> tokens;
};

/*
 * Checks CmdParser, built by MakeParser from a token list, on option lookups and on the "Args:"
 * line printed while it is constructed. Lookups are table-driven, and each row also confirms that
 * Options() returns the tokens unchanged. The print tests hold a ScopedDebug for their span and
 * compare captured standard output.
 */
#include "runner/options/cmd_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scoped_debug.h"

namespace {

using test_support::MakeParser;

struct LookupCase {
    const char* name;
    std::vector<std::string> tokens;
    std::string option;
    bool exists;
    std::string value;
};

TEST(CmdParser, Lookups) {
    // The value is the token after the first match, even when that token is another option or
    // empty; a match as the last token exists with an empty value.
    const LookupCase cases[] = {
        {"no arguments", {}, "-user", false, ""},
        {"option with value", {"-user", "alice"}, "-user", true, "alice"},
        {"option last has no value", {"x", "-user"}, "-user", true, ""},
        {"repeated option: first wins", {"-user", "a", "-user", "b"}, "-user", true, "a"},
        {"prefix does not match", {"-debugx"}, "-debug", false, ""},
        {"part does not match", {"x-debug", "-debu"}, "-debug", false, ""},
        {"case-sensitive", {"-DEBUG"}, "-debug", false, ""},
        {"value that is itself an option", {"-user", "-pid", "42"}, "-user", true, "-pid"},
        {"empty token as value", {"-user", "", "-pid"}, "-user", true, ""},
        {"empty option matches empty token", {"a", "", "b"}, "", true, "b"},
        {"value holding a blank", {"-user", "a b"}, "-user", true, "a b"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const CmdParser parser = MakeParser(row.tokens);
        EXPECT_EQ(parser.CmdOptionExists(row.option), row.exists);
        EXPECT_EQ(parser.GetCmdOption(row.option), row.value);
        EXPECT_EQ(parser.Options(), row.tokens) << "tokens are kept whole and in order";
    }
}

TEST(CmdParser, ArgsLineWhenDebugIsOn) {
    struct Case {
        std::vector<std::string> tokens;
        std::string line;
    };
    // Each token is preceded by a blank, so the empty token in {"", "a b"} yields two blanks after
    // "Args:".
    const Case cases[] = {
        {{}, "Args:\n"},
        {{"x", "y"}, "Args: x y\n"},
        {{"", "a b"}, "Args:  a b\n"},
    };
    test_support::ScopedDebug debug;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        testing::internal::CaptureStdout();
        // The parser is built only for what its construction prints.
        MakeParser(row.tokens);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
    }
}

TEST(CmdParser, NoArgsLineWhenDebugIsOff) {
    test_support::ScopedDebug debug(false);
    testing::internal::CaptureStdout();
    // With debug off, even a "-debug" token prints nothing.
    MakeParser({"-debug", "x"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

/*
 * Tests Helper::Split, in both its vector-returning form and its output-iterator form, and
 * Helper::QuoteForShell, by running each quoted text through the shell and comparing what comes
 * back.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "runner/process/process.h"

namespace {

namespace Helper = vird::plugin::web::runner::Helper;

TEST(Split, PiecesAtTheDelimiter) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A trailing delimiter adds no empty last piece, but a leading one gives an empty first piece.
    // So "/" yields one empty piece, and embedded zero bytes stay inside their piece.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a/b", {"a", "b"}},
        {"a//b", {"a", "", "b"}},
        {"a/b/", {"a", "b"}},
        {"/a", {"", "a"}},
        {"/", {""}},
        {"VirdPlugin.Installer/rivurazavo-zuzid-ero",
         {"VirdPlugin.Installer", "rivurazavo-zuzid-ero"}},
        {std::string("a\0b/c", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("text: " + row.text);
        EXPECT_EQ(Helper::Split(row.text, '/'), row.pieces);

        std::list<std::string> through_iterator;
        // The iterator form, writing into a list, must produce the same pieces as the vector form.
        Helper::Split(row.text, '/', std::back_inserter(through_iterator));
        EXPECT_EQ(std::vector<std::string>(through_iterator.begin(), through_iterator.end()),
                  row.pieces);
    }
}

TEST(QuoteForShell, RoundTripsThroughTheShell) {
    const std::string texts[] = {
        "",    "plain", "a b",   "it's", "''", "$(touch pwned)", "`id`",
        "a;b", "\\n",   "\"q\"", "*",    "~",  "a\nb",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // printf %s echoes one argument unchanged. If quoting failed, "a b" would reach printf as
        // two arguments and print "ab", and $( ) or backticks would be expanded.
        const auto result =
            vird::plugin::web::runner::Process::Run("printf %s " + Helper::QuoteForShell(text));
        EXPECT_EQ(result.output, text);
    }
    EXPECT_EQ(Helper::QuoteForShell("it's"), "'it'\\''s'");
}

}  // namespace

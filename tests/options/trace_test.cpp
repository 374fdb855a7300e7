#include "sw/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runner/options/program_options.h"
#include "tests/support/files.h"
#include "tests/support/scoped_debug.h"

namespace {

using vird::plugin::web::runner::GetProgramOptions;
using vird::plugin::web::runner::Trace;

TEST(ProgramOptions, OneInstanceSwitchedOffAtStart) {
    EXPECT_EQ(&GetProgramOptions(), &GetProgramOptions());
    EXPECT_FALSE(vird::plugin::web::runner::ProgramOptions().GetIsDebug());
}

// The version that root mode traces ("App Version: ...") is the one that project() declares in
// the top CMakeLists.txt, read here from that file rather than from a definition of the build,
// which the runner's version comes from too: a version lost on its way (an empty or misspelt
// variable, a number written into the source) fails.
TEST(ProgramOptions, VersionIsTheOneProjectDeclares) {
    const std::string top = test_support::ReadFile(PROJECT_CMAKELISTS);
    std::smatch declared;
    ASSERT_TRUE(std::regex_search(
        top, declared,
        std::regex(R"((^|\n)project\(VirdPluginRunner VERSION ([0-9]+\.[0-9]+\.[0-9]+)[ )])")))
        << "no project(VirdPluginRunner VERSION N.N.N ...) in " << PROJECT_CMAKELISTS;
    EXPECT_EQ(vird::plugin::web::runner::APP_VERSION, declared[2].str());
    EXPECT_EQ(vird::plugin::web::runner::APP_VERSION, PROJECT_VERSION_TEXT);
}

TEST(Trace, WritesNothingAnywhereWhileOff) {
    test_support::ScopedDebug debug(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Trace("Current user: ", "alice");
    Trace("Create dir failed: ", 13);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Trace, WritesExactLinesToStandardOutputWhileOn) {
    test_support::ScopedDebug debug;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Trace("Exit runner");
    Trace("Current user: ", "");
    Trace("Found file '", "a/b", "' (", 1000UL, " bytes)");
    Trace("Found unhandled TAR Entry type ", '2');
    Trace("Create dir failed: ", 17);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exit runner\n"
              "Current user: \n"
              "Found file 'a/b' (1000 bytes)\n"
              "Found unhandled TAR Entry type 2\n"
              "Create dir failed: 17\n");
}

TEST(Trace, ReadsTheSwitchAtEveryLine) {
    testing::internal::CaptureStdout();
    {
        test_support::ScopedDebug on;
        Trace("one");
        GetProgramOptions().SetIsDebug(false);
        Trace("two");
        GetProgramOptions().SetIsDebug(true);
        Trace("three");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\nthree\n");
}

// The payload reader knows no switch: the runner's options serve its trace.
TEST(Trace, PayloadReaderLinesFollowTheSwitch) {
    testing::internal::CaptureStdout();
    {
        test_support::ScopedDebug on;
        sw::detail::trace("Found file '", "a", "' (", 3UL, " bytes)");
        GetProgramOptions().SetIsDebug(false);
        sw::detail::trace("Found TAR end");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found file 'a' (3 bytes)\n");
}

}  // namespace

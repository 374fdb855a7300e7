/*
 * Tests Process::Run, which runs a shell command and returns everything the command wrote to
 * standard output together with the raw wait status, leaving standard error to the caller.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "runner/process/process.h"

namespace {

namespace Process = vird::plugin::web::runner::Process;

std::string Numbers(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
    return text;
}

TEST(ProcessRun, CapturesStandardOutputWhole) {
    struct Case {
        const char* name;
        std::string command;
        std::string output;
    };
    const std::string long_output = Numbers(20000);  // about 108 KB: many reads of 10240 bytes
    ASSERT_GT(long_output.size(), 10 * 10240u);
    const Case cases[] = {
        {"empty output", "true", ""},
        {"trailing newlines kept", "printf 'a\\n\\n'", "a\n\n"},
        {"zero bytes kept", "printf 'a\\000b\\000'", std::string("a\0b\0", 4)},
        {"longer than one read, in order", "seq 1 20000", long_output},
        {"exactly one read", "head -c 10240 /dev/zero", std::string(10240, '\0')},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto result = Process::Run(row.command);
        EXPECT_EQ(result.output, row.output);
        EXPECT_EQ(result.status, 0);
    }
}

TEST(ProcessRun, LeavesStandardErrorToTheCaller) {
    testing::internal::CaptureStderr();
    const auto result = Process::Run("echo to-stderr >&2; echo to-stdout");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to-stderr\n");
    EXPECT_EQ(result.output, "to-stdout\n");
}

TEST(ProcessRun, ReturnsTheRawWaitStatus) {
    const auto exited = Process::Run("echo partial; exit 3");
    EXPECT_EQ(exited.output, "partial\n");
    ASSERT_TRUE(WIFEXITED(exited.status));
    EXPECT_EQ(WEXITSTATUS(exited.status), 3);
    // The raw status holds the exit code in bits 8 to 15, so exit 3 gives 3 << 8 = 768.
    EXPECT_EQ(exited.status, 3 << 8);

    // $$ is the shell's own process id, so the shell sends SIGTERM to itself.
    const auto killed = Process::Run("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    EXPECT_EQ(WTERMSIG(killed.status), SIGTERM);

    const auto missing = Process::Run("/nonexistent/command 2>/dev/null");
    // 127 is the shell's code for a command it cannot find; the shell's message goes to /dev/null.
    EXPECT_EQ(WEXITSTATUS(missing.status), 127);
}

}  // namespace

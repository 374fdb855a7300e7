/*
 * Tests Helper::GetVersionLibSTD, which asks whereis for libstdc++.so.6, takes the first path on
 * the first line of its answer, and reads the patch number from the name of that link's target
 * through a stat pipeline. The fixture puts a stub whereis first on PATH that prints whatever
 * Answer last wrote. Each test therefore creates links under lib_, sets an answer and calls Probe.
 * The failure cases expect 0, shell syntax inside a path must never run, and the traced commands
 * and the caller's environment are checked exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runner/process/process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_debug.h"

namespace {

namespace fs = std::filesystem;
namespace Helper = vird::plugin::web::runner::Helper;
using test_support::WriteFile;

// A fake system: a stub `whereis` first on PATH that prints a prepared answer, and a folder in
// which the tests place the library links that the answer names.
class LibraryProbe : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(bin_);
        fs::create_directory(lib_);
        // The answer starts empty, so a probe made before any Answer call sees no whereis output.
        WriteFile(answer_, "");
        WriteFile(bin_ / "whereis", "#!/bin/sh\ncat '" + answer_.string() + "'\n");
        // Without execute permission the stub could not be run as a command.
        fs::permissions(bin_ / "whereis", fs::perms::owner_all);
    }

    void Answer(const std::string& whereis_output) { WriteFile(answer_, whereis_output); }

    std::string LinkTo(const std::string& name, const std::string& target) {
        const fs::path link = lib_ / name;
        // The target is a bare name that need not exist, because the probe reads only the target's
        // name. For example, stat prints "File: <link> -> libstdc++.so.6.0.30". Blank-separated
        // field 4 is the target, and its dot-separated field 5 is "30".
        fs::create_symlink(target, link);
        return link.string();
    }

    int Probe() {
        // bin_ goes ahead of the inherited PATH, so the stub is found first while head, stat, sed
        // and cut still resolve.
        test_support::ScopedEnv path("PATH", bin_.string() + ":" + std::getenv("PATH"));
        return Helper::GetVersionLibSTD();
    }

    test_support::TempDir dir_;
    const fs::path bin_ = dir_.path() / "bin";
    const fs::path lib_ = dir_.path() / "lib";
    const fs::path answer_ = dir_.path() / "whereis-answer";
};

TEST_F(LibraryProbe, ReadsThePatchLevelOfTheLinkTarget) {
    // Each level gets its own directory, so the three links, all named libstdc++.so.6, do not
    // collide.
    for (int level : {29, 30, 33}) {
        SCOPED_TRACE(level);
        const std::string name = "level" + std::to_string(level);
        fs::create_directory(lib_ / name);
        const std::string link =
            LinkTo(name + "/libstdc++.so.6", "libstdc++.so.6.0." + std::to_string(level));
        Answer("libstdc++.so.6: " + link + "\n");
        EXPECT_EQ(Probe(), level);
    }
}

TEST_F(LibraryProbe, FindsNothingGivesZero) {
    struct Case {
        const char* name;
        std::string answer;
    };
    // A plain file gives stat no "->" target to cut from its first line.
    WriteFile((lib_ / "plain-file").string(), "not a link");
    // The target's fifth dot field is "x", which the last sed strips to nothing, so the result is
    // 0.
    LinkTo("no-digits", "libstdc++.so.6.0.x");
    const Case cases[] = {
        {"no output", ""},
        {"whereis finds no file", "libstdc++.so.6:\n"},
        {"path that does not exist", "libstdc++.so.6: " + (lib_ / "missing").string() + "\n"},
        {"path that is not a link", "libstdc++.so.6: " + (lib_ / "plain-file").string() + "\n"},
        {"link target without digits", "libstdc++.so.6: " + (lib_ / "no-digits").string() + "\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Answer(row.answer);
        testing::internal::CaptureStderr();  // stat's complaint about a missing file
        EXPECT_EQ(Probe(), 0);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(LibraryProbe, WhereisMissingGivesZero) {
    fs::remove(bin_ / "whereis");
    // Only whereis goes missing: the four pipeline tools are linked into bin_, and PATH is later
    // narrowed to bin_ alone.
    for (const char* tool : {"head", "stat", "sed", "cut"}) {
        const std::string found =
            vird::plugin::web::runner::Process::Run(std::string("command -v ") + tool).output;
        // substr drops the newline that ends the output of command -v.
        fs::create_symlink(found.substr(0, found.size() - 1), bin_ / tool);
    }
    test_support::ScopedEnv path("PATH", bin_.string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Helper::GetVersionLibSTD(), 0);
    // Run does not capture standard error, so the shell's "not found" message reaches the test's
    // stderr.
    EXPECT_NE(testing::internal::GetCapturedStderr(), "") << "the shell's complaint passes through";
}

TEST_F(LibraryProbe, OnlyTheFirstLocationOfTheFirstLineCounts) {
    fs::create_directory(lib_ / "a");
    fs::create_directory(lib_ / "b");
    const std::string first = LinkTo("a/libstdc++.so.6", "libstdc++.so.6.0.30");
    const std::string second = LinkTo("b/libstdc++.so.6", "libstdc++.so.6.0.29");
    // The first line names the 30 link ahead of the 29 link, and a second line follows, so only
    // the first path of the first line should count.
    Answer("libstdc++.so.6: " + first + " " + second + "\nlibstdc++.so.6: " + second + "\n");
    EXPECT_EQ(Probe(), 30);
    // With the order swapped the result follows the first path, giving 29.
    Answer("libstdc++.so.6: " + second + " " + first + "\n");
    EXPECT_EQ(Probe(), 29);
}

TEST_F(LibraryProbe, PathIsOneWordAndNothingInItRuns) {
    const std::string pwned = (dir_.path() / "pwned").string();
    const std::string attacks[] = {
        "$(touch${IFS}" + pwned + ")",
        "`touch${IFS}" + pwned + "`",
        "x;touch${IFS}" + pwned,
        "x|touch${IFS}" + pwned,
        "x&&touch${IFS}" + pwned + "&&x",
        "x'$(touch${IFS}" + pwned + ")'",
        "x b;touch " + pwned,  // whereis' blank ends the path at "x"
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack);
        // Each path must reach stat as one quoted word, so it names a missing file and gives 0;
        // the pwned file must never appear.
        Answer("libstdc++.so.6: " + (lib_ / attack).string() + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Probe(), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(pwned));
    }

    // A real link whose name holds the same characters is examined as named.
    const std::string odd_name = "lib$(x)`y`;z'q'.so.6";
    // A link whose name holds quotes, backticks and $( ) still resolves, so the quoting keeps
    // every character literal.
    const std::string link = LinkTo(odd_name, "libstdc++.so.6.0.31");
    Answer("libstdc++.so.6: " + link + "\n");
    EXPECT_EQ(Probe(), 31);
}

TEST_F(LibraryProbe, TracesBothCommandsAsRun) {
    const std::string link = LinkTo("libstdc++.so.6", "libstdc++.so.6.0.30");
    Answer("libstdc++.so.6: " + link + "\n");
    // ScopedDebug makes the runner print each command and its result to stdout. Both commands
    // carry the LC_ALL=C and unset LANGUAGE prefix, and the pipeline keeps its double blank before
    // the last sed.
    test_support::ScopedDebug debug;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Probe(), 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "cmd: export LC_ALL=C; unset LANGUAGE; whereis libstdc++.so.6 | head -n 1\n"
              "result: libstdc++.so.6: " +
                  link +
                  "\n\n"
                  "cmd: export LC_ALL=C; unset LANGUAGE; stat '" +
                  link +
                  "' | head -n 1 | sed -e 's/^[[:space:]]*//' | cut -d ' ' -f 4 | "
                  "cut -d '.' -f 5 |  sed 's/[^0-9]*//g'\n"
                  "result: 30\n\n");
}

// stat translates its report into the caller's language, which the pipeline could not read; the
// caller's settings stay for the programs that the runner starts later.
TEST_F(LibraryProbe, CallersLanguageChangesNothing) {
    const std::string link = LinkTo("libstdc++.so.6", "libstdc++.so.6.0.30");
    Answer("libstdc++.so.6: " + link + "\n");
    // With LC_ALL empty and LANG set, LANGUAGE would choose stat's message language if the probe
    // did not override it.
    test_support::ScopedEnv no_lc_all("LC_ALL", "");
    test_support::ScopedEnv lang("LANG", "C.UTF-8");
    for (const char* language : {"zh_CN", "zh_TW", "vi"}) {
        SCOPED_TRACE(language);
        test_support::ScopedEnv messages("LANGUAGE", language);
        EXPECT_EQ(Probe(), 30);
        // After each probe the caller's variables are unchanged, so the export and unset act only
        // inside the command's own shell.
        EXPECT_STREQ(std::getenv("LANGUAGE"), language);
        EXPECT_STREQ(std::getenv("LC_ALL"), "");
    }
}

TEST(LibraryLevelCommand, QuotesThePathAndKeepsThePipeline) {
    // The embedded quote becomes '\'' (close the quote, an escaped quote, reopen), so the whole
    // path stays one word.
    EXPECT_EQ(Helper::LibraryLevelCommand("/usr/lib/it's/libstdc++.so.6"),
              "stat '/usr/lib/it'\\''s/libstdc++.so.6' | head -n 1 | sed -e 's/^[[:space:]]*//' | "
              "cut -d ' ' -f 4 | cut -d '.' -f 5 |  sed 's/[^0-9]*//g'");
}

}  // namespace

#include "runner/runner.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/options/cmd_parser.h"
#include "runner/process/process.h"
#include "tests/support/scoped_debug.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::MakeParser;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Splits the NUL-terminated records that the stub programs below write.
std::vector<std::string> Records(const std::string& text) {
    std::vector<std::string> records;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        records.push_back(text.substr(start, end - start));
    return records;
}

// A stub pkexec first on PATH: it records its arguments and the two display variables that reach
// it (NUL-separated) and ends with the given status, as a granted or refused elevation would.
class FakePkexec {
  public:
    explicit FakePkexec(int status)
        : path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {
        WriteFile(dir_ / "pkexec",
                  "#!/bin/sh\n"
                  "printf '%s\\0' \"$@\" > '" +
                      record_ +
                      "'\n"
                      "exit " +
                      std::to_string(status) + "\n");
        fs::permissions(dir_ / "pkexec", fs::perms::owner_all);
    }
    std::vector<std::string> Arguments() const { return Records(ReadFile(record_)); }

  private:
    TempDir dir_;
    std::string record_ = dir_ / "arguments";
    test_support::ScopedEnv path_;
};

TEST(BuildRelaunchCommand, ArgumentsArriveUnchanged) {
    const std::vector<std::vector<std::string>> argument_lists = {
        {},
        {"-user", "alice", "-pid", "812"},
        {"-user", "", "-pid", "1", "x"},
        {"a b", "it's", "\"q\"", "$(touch pwned)", "`id`", "a;b", "", "*", "\\", "$HOME", "\n"},
    };
    const std::string exe_paths[] = {"/opt/runner", "/home/a b/it's $(x) `y`;z/runner"};
    test_support::ScopedEnv display("DISPLAY", ":1 x");
    test_support::ScopedEnv xauthority("XAUTHORITY", "/home/a b/.Xauthority");
    for (const auto& exe_path : exe_paths) {
        for (const auto& arguments : argument_lists) {
            FakePkexec pkexec(0);
            const std::string command = BuildRelaunchCommand(exe_path, arguments);
            SCOPED_TRACE(command);
            EXPECT_EQ(vird::plugin::web::runner::Process::Run(command).status, 0);

            std::vector<std::string> expected = {
                "--user", "root", "env", "DISPLAY=:1 x", "XAUTHORITY=/home/a b/.Xauthority",
                exe_path};
            expected.insert(expected.end(), arguments.begin(), arguments.end());
            EXPECT_EQ(pkexec.Arguments(), expected);
        }
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(BuildRelaunchCommand, Text) {
    EXPECT_EQ(BuildRelaunchCommand("/opt/r", {"-user", "bo b", "-pid", "7"}),
              "pkexec --user root env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" '/opt/r' "
              "'-user' 'bo b' "
              "'-pid' '7' ");
    EXPECT_EQ(BuildRelaunchCommand("/dl/setup=2.0/r", {"-user", "bo"}),
              "pkexec --user root env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" "
              "/bin/sh -c 'exec \"$0\" \"$@\"' '/dl/setup=2.0/r' '-user' 'bo' ");
}

// `env` takes a word that holds "=" for an assignment, wherever the "=" stands.
TEST(BuildRelaunchCommand, StartsTheRunnerFromAnyPath) {
    TempDir dir;
    const std::string record = dir / "record";
    // A pkexec that runs its command as the real one would, only without changing the user.
    fs::create_directory(dir / "bin");
    WriteFile(dir / "bin/pkexec",
              "#!/bin/sh\n[ \"$1 $2\" = '--user root' ] || exit 99\nshift 2\nexec \"$@\"\n");
    fs::permissions(dir / "bin/pkexec", fs::perms::owner_all);
    test_support::ScopedEnv path("PATH", (dir / "bin") + ":" + std::getenv("PATH"));
    test_support::ScopedEnv display("DISPLAY", ":1=2");
    test_support::ScopedEnv xauthority("XAUTHORITY", "/home/a=b/.Xauthority");
    const std::vector<std::string> arguments = {"-user", "a=b", "-pid", "7", "x y"};
    for (const std::string runner :
         {"plain/runner", "setup=2.0/runner", "runner=1", "=/runner", "a b=$(touch pwned)'/r"}) {
        SCOPED_TRACE(runner);
        const std::string runner_path = dir / runner;
        fs::create_directories(fs::path(runner_path).parent_path());
        WriteFile(runner_path, "#!/bin/sh\nprintf '%s\\0' \"$DISPLAY\" \"$XAUTHORITY\" \"$@\" > '" +
                                   record + "'\n");
        fs::permissions(runner_path, fs::perms::owner_all);
        fs::remove(record);
        EXPECT_EQ(
            vird::plugin::web::runner::Process::Run(BuildRelaunchCommand(runner_path, arguments))
                .status,
            0);
        std::vector<std::string> expected = {":1=2", "/home/a=b/.Xauthority"};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(Records(ReadFile(record)), expected);
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

// Waits for the forked child of user mode, which the runner itself never waits for.
int WaitForChild() {
    int status = 0;
    EXPECT_GT(wait(&status), 0);
    return status;
}

TEST(UserMode, RelaunchesWithUserPidAndTokens) {
    struct Case {
        const char* name;
        int pkexec_status;
        int child_exit;
        const char* child_line;
    };
    const Case cases[] = {
        {"granted", 0, 0, "RunRunner: User allowed elevation, starting as root\n"},
        {"refused", 126, 1, "RunRunner: User cancelled elevation, not start\n"},
    };
    const std::vector<std::string> tokens = {"-debug", "a b", "", "-user", "mallory"};
    const std::string user = getpwuid(geteuid())->pw_name;
    const std::string pid = std::to_string(getpid());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakePkexec pkexec(row.pkexec_status);
        test_support::ScopedDebug debug;
        const CmdParser parser = MakeParser(tokens);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RunUserMode(parser), 0);
        const int status = WaitForChild();
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(WEXITSTATUS(status), row.child_exit);

        const std::string command = BuildRelaunchCommand(
            GetExePath(), {"-user", user, "-pid", pid, "-debug", "a b", "", "-user", "mallory"});
        // The parent's two lines and the child's three; the two processes interleave freely.
        for (const std::string& line :
             {"Current user: " + user + "\n", std::string("Exit runner\n"),
              std::string("Fork for pkexec\n"), "Re run runner: cmd: " + command + "\n",
              std::string(row.child_line)})
            EXPECT_NE(trace.find(line), std::string::npos) << line;

        const auto arguments = pkexec.Arguments();
        ASSERT_EQ(arguments.size(), 15u);
        EXPECT_EQ(std::vector<std::string>(arguments.begin() + 5, arguments.end()),
                  (std::vector<std::string>{GetExePath(), "-user", user, "-pid", pid, "-debug",
                                            "a b", "", "-user", "mallory"}));
    }
}

TEST(UserMode, SilentWithoutDebug) {
    FakePkexec pkexec(0);
    test_support::ScopedDebug debug(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunUserMode(MakeParser({"x"})), 0);
    WaitForChild();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(GetExePath, IsTheRunningExecutable) {
    EXPECT_EQ(GetExePath(), fs::canonical("/proc/self/exe").string());
}

TEST(GetUserName, IsTheEffectiveUsersLoginName) {
    const auto result = vird::plugin::web::runner::Process::Run("id -un");
    EXPECT_EQ(GetUserName() + "\n", result.output);
}

TEST(IsDirExist, TestsTheFileTypeNotOneBit) {
    TempDir dir;
    fs::create_directory(dir / "dir");
    WriteFile(dir / "file", "");
    fs::create_directory_symlink(dir / "dir", dir / "link-to-dir");
    fs::create_symlink(dir / "missing", dir / "dangling");
    // A socket's type code shares the directory bit.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir / "socket";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {dir / "dir", true},     {dir / "link-to-dir", true}, {dir / "file", false},
        {dir / "socket", false}, {dir / "dangling", false},   {dir / "missing", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsDirExist(row.path), row.exists);
    }
    close(sock);
}

TEST(IsKeyInsideWorkDir, OnlyPlainPartsBelowTheWorkDir) {
    struct Case {
        const char* key;
        bool inside;
    };
    const Case cases[] = {
        {"VirdPlugin.Installer/rivurazavo-zuzid-ero", true},
        {"VirdPlugin.Installer/libstdc++.so.6", true},
        {"VirdPlugin.Installer/sub/tool", true},
        {"VirdPlugin.Installer/..x", true},
        {"VirdPlugin.Installer/", false},
        {"VirdPlugin.Installer", false},
        {"installer", false},
        {"etc/passwd", false},
        {"/etc/passwd", false},
        {"VirdPlugin.Installer/../../etc/passwd", false},
        {"VirdPlugin.Installer/./x", false},
        {"VirdPlugin.Installer/sub/../x", false},
        {"VirdPlugin.Installer/sub/", false},
        {"VirdPlugin.Installer//x", false},
        {"VirdPlugin.Installer/x/..", false},
        {"VirdPlugin.InstallerX/x", false},
        {"virdplugin.installer/x", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(IsKeyInsideWorkDir(row.key), row.inside);
    }
}

TEST(FindWorkDirProblem, AcceptsOnlyARootOwnedDirectoryNoOneElseWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* problem;
    };
    const Case cases[] = {
        {"root 0775", 0775, 0, 0, ""},
        {"root 0755", 0755, 0, 0, ""},
        {"root 1777", 01777, 0, 0, "is writable by other users"},
        {"root 0757", 0757, 0, 0, "is writable by other users"},
        {"group-writable, other group", 0775, 0, 100, "is writable by other users"},
        {"group-readable, other group", 0755, 0, 100, ""},
        {"user's own", 0700, nobody, 0, "is not owned by root"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / row.name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(chown(path.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        EXPECT_EQ(FindWorkDirProblem(path), row.problem);
    }
    WriteFile(dir / "file", "");
    fs::create_directory_symlink(dir / "root 0755", dir / "link");
    EXPECT_EQ(FindWorkDirProblem(dir / "file"), "is not a directory");
    EXPECT_EQ(FindWorkDirProblem(dir / "link"), "is a symbolic link");
    EXPECT_EQ(FindWorkDirProblem(dir / "missing"), "cannot be examined");
}

// A folder with a runner file in it, both the caller's and writable by no one else, in a
// temporary folder whose own path is safe: the rows change one entry at a time.
class FindRelaunchProblemTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        WriteFile(runner_, "");
        ASSERT_EQ(chmod(runner_.c_str(), 0755), 0);
        if (const std::string problem = Find(runner_); !problem.empty())
            GTEST_SKIP() << "the temporary folder is not safe itself: " << problem;
    }

    // As the current user, with a group that holds other users (or not) as given.
    std::string Find(const std::string& path) const {
        return FindRelaunchProblem(path, geteuid(), [this](gid_t) { return group_has_others_; });
    }

    TempDir dir_;
    const std::string folder_ = dir_ / "folder";
    const std::string runner_ = folder_ + "/runner";
    bool group_has_others_ = true;
};

TEST_F(FindRelaunchProblemTest, RefusesWhatOthersCanWrite) {
    struct Case {
        const char* name;
        mode_t folder_mode;
        mode_t runner_mode;
        bool group_has_others;
        std::string problem;
    };
    const std::string by_others = " is writable by other users";
    const Case cases[] = {
        {"nobody else writes", 0755, 0755, true, ""},
        {"read-only", 0555, 0555, true, ""},
        {"world-writable runner", 0755, 0757, true, runner_ + by_others},
        {"world-writable folder", 0777, 0755, true, folder_ + by_others},
        {"sticky world-writable folder", 01777, 0755, true, ""},
        {"sticky world-writable runner", 0755, 01757, true, runner_ + by_others},
        {"group-writable runner, others in the group", 0755, 0775, true, runner_ + by_others},
        {"group-writable runner, caller's own group", 0755, 0775, false, ""},
        {"group-writable folder, others in the group", 0775, 0755, true, folder_ + by_others},
        {"group-writable folder, caller's own group", 0775, 0755, false, ""},
        {"sticky group-writable folder", 01775, 0755, true, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(chmod(folder_.c_str(), row.folder_mode), 0);
        ASSERT_EQ(chmod(runner_.c_str(), row.runner_mode), 0);
        group_has_others_ = row.group_has_others;
        EXPECT_EQ(Find(runner_), row.problem);
    }
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
}

TEST_F(FindRelaunchProblemTest, RefusesWhatOthersOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    const std::string owned = " is owned by another user";
    ASSERT_EQ(chown(runner_.c_str(), nobody, 0), 0);
    EXPECT_EQ(Find(runner_), runner_ + owned);
    // The caller's own file, in a folder of another user or of root.
    ASSERT_EQ(chown(folder_.c_str(), nobody, 0), 0);
    EXPECT_EQ(FindRelaunchProblem(runner_, nobody, [](gid_t) { return false; }), "");
    ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
    EXPECT_EQ(FindRelaunchProblem(runner_, nobody, [](gid_t) { return false; }), "");
    ASSERT_EQ(chown(folder_.c_str(), nobody, 0), 0);
    ASSERT_EQ(chown(runner_.c_str(), 0, 0), 0);
    EXPECT_EQ(Find(runner_), folder_ + owned);
}

TEST_F(FindRelaunchProblemTest, RefusesPathsItCannotVouchFor) {
    fs::create_symlink(runner_, folder_ + "/link");
    EXPECT_EQ(Find(folder_ + "/link"), folder_ + "/link is a symbolic link");
    EXPECT_EQ(Find(folder_ + "/missing"), folder_ + "/missing cannot be examined");
    EXPECT_EQ(Find(""), "the runner's path is unknown");
    EXPECT_EQ(Find("runner"), "the runner's path is unknown");
}

// An access control list can let named users write where the group bits show only the mask.
TEST_F(FindRelaunchProblemTest, RefusesANamedWriterInTheAccessControlList) {
    // The kernel's format: a version, then tag, permissions and id of each entry.
    struct [[gnu::packed]] Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t undefined_id = ~std::uint32_t{0};
    const Entry entries[] = {
        {0x01, 7, undefined_id},  // owner
        {0x02, 6, 12345},         // the named user 12345: read and write
        {0x04, 5, undefined_id},  // owning group
        {0x10, 7, undefined_id},  // mask
        {0x20, 5, undefined_id},  // others
    };
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    if (setxattr(runner_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    group_has_others_ = false;
    EXPECT_EQ(Find(runner_), runner_ + " is writable by other users");
}

TEST(GroupHasOtherMembers, CountsListedAndPrimaryMembers) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_TRUE(GroupHasOtherMembers(nobody->pw_gid, 0)) << "nobody's primary group";
    EXPECT_FALSE(GroupHasOtherMembers(0, 0)) << "root's group holds only root on Debian";
    gid_t unknown = 4000000;
    while (getgrgid(unknown) != nullptr) ++unknown;
    EXPECT_TRUE(GroupHasOtherMembers(unknown, 0)) << "a group without an entry";
}

TEST(StartInstaller, ReportsWhetherTheInstallerStarted) {
    TempDir dir;
    const std::string record = dir / "record";
    const std::string installer = dir / "installer";
    WriteFile(installer, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record + "'\n");
    fs::permissions(installer, fs::perms::owner_all);
    WriteFile(dir / "not-executable", "#!/bin/sh\n");

    struct Case {
        const char* name;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"started", installer, 0},
        {"missing", dir / "missing", 1},
        {"not executable", dir / "not-executable", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StartInstaller(row.path, "name", {"-user", "a b", ""}), row.status);
        WaitForChild();
    }
    // A script's $0 is the path it was started from; the argument list follows unchanged.
    EXPECT_EQ(Records(ReadFile(record)), (std::vector<std::string>{installer, "-user", "a b", ""}));
}

TEST(StartInstaller, TracesArgumentsAndFailure) {
    test_support::ScopedDebug debug;
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartInstaller("/nonexistent", "name", {"-user", "bob"}), 1);
    WaitForChild();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "args 0: -user\nargs 1: bob\nExecl failed\n");
}

}  // namespace

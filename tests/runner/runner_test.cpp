#include "runner/runner.h"

#include <fcntl.h>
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
#include <optional>
#include <string>
#include <vector>

#include "runner/options/cmd_parser.h"
#include "runner/process/process.h"
#include "runner/relaunch_policy.h"
#include "runner/report.h"
#include "tests/support/files.h"
#include "tests/support/scoped_debug.h"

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

// A stub pkexec in a folder of its own: it records its arguments and the two display variables
// that reach it (NUL-separated) and ends with the given status, as a granted or refused elevation
// would.
class FakePkexec {
  public:
    explicit FakePkexec(int status) {
        WriteFile(Path(),
                  "#!/bin/sh\n"
                  "printf '%s\\0' \"$@\" > '" +
                      record_ +
                      "'\n"
                      "exit " +
                      std::to_string(status) + "\n");
        fs::permissions(Path(), fs::perms::owner_all);
    }
    std::vector<std::string> Arguments() const { return Records(ReadFile(record_)); }
    std::string Folder() const { return dir_.path().string(); }
    std::string Path() const { return dir_ / "pkexec"; }
    // The relaunch through this pkexec and the system's env.
    RelaunchPrograms Programs() const { return {Path(), "/usr/bin/env"}; }

  private:
    TempDir dir_;
    std::string record_ = dir_ / "arguments";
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
            const std::string command =
                BuildRelaunchCommand(pkexec.Programs(), exe_path, arguments);
            SCOPED_TRACE(command);
            EXPECT_EQ(vird::plugin::web::runner::Process::Run(command).status, 0);

            std::vector<std::string> expected = {"--user",
                                                 "root",
                                                 "/usr/bin/env",
                                                 "DISPLAY=:1 x",
                                                 "XAUTHORITY=/home/a b/.Xauthority",
                                                 exe_path};
            expected.insert(expected.end(), arguments.begin(), arguments.end());
            EXPECT_EQ(pkexec.Arguments(), expected);
        }
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(BuildRelaunchCommand, Text) {
    const RelaunchPrograms programs = {"/usr/bin/pkexec", "/bin/env"};
    EXPECT_EQ(BuildRelaunchCommand(programs, "/proc/812/exe", {"-user", "bo b", "-pid", "7"}),
              "/usr/bin/pkexec --user root /bin/env DISPLAY=\"$DISPLAY\" "
              "XAUTHORITY=\"$XAUTHORITY\" '/proc/812/exe' '-user' 'bo b' '-pid' '7' ");
}

// pkexec and env come from the given folders in order, never from PATH, and only as executable
// regular files.
TEST(FindSystemProgram, TakesTheFirstExecutableFileOfTheFolders) {
    TempDir dir;
    for (const char* folder : {"first", "second", "on-path"}) fs::create_directory(dir / folder);
    const auto executable = [](const std::string& path) {
        WriteFile(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
    };
    executable(dir / "second/pkexec");
    executable(dir / "on-path/pkexec");
    executable(dir / "on-path/env");
    executable(dir / "first/both");
    executable(dir / "second/both");
    WriteFile(dir / "first/not-executable", "");
    executable(dir / "second/not-executable");
    fs::create_directory(dir / "first/folder");
    test_support::ScopedEnv path("PATH", (dir / "on-path") + ":" + std::getenv("PATH"));
    const std::vector<std::string> folders = {dir / "first", dir / "second"};
    struct Case {
        const char* name;
        std::string found;
    };
    const Case cases[] = {
        {"pkexec", dir / "second/pkexec"},
        {"both", dir / "first/both"},
        {"not-executable", dir / "second/not-executable"},
        {"env", ""},
        {"folder", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FindSystemProgram(row.name, folders), row.found);
    }
    EXPECT_EQ(FindSystemProgram("env"), "/usr/bin/env");
}

// The relaunch names /proc/<pid>/exe of the child that waits for pkexec: the file that the child
// runs, even once its name is gone and another file bears it.
TEST(BuildRelaunchCommand, StartsTheFileOfAProcessNotItsName) {
    TempDir dir;
    // A pkexec that runs its command as the real one would, only without changing the user.
    WriteFile(dir / "pkexec",
              "#!/bin/sh\n[ \"$1 $2\" = '--user root' ] || exit 99\nshift 2\nexec \"$@\"\n");
    fs::permissions(dir / "pkexec", fs::perms::owner_all);
    const RelaunchPrograms programs = {dir / "pkexec", "/usr/bin/env"};
    // The process: a copy of cat, which runs until its input ends.
    const std::string program = dir / "program";
    fs::copy_file("/bin/cat", program);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        close(input[1]);
        execl(program.c_str(), "program", nullptr);
        _exit(127);
    }
    close(input[0]);
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    // Until the child runs the copy rather than this test program.
    while (fs::read_symlink(exe) != program) usleep(1000);
    fs::remove(program);
    WriteFile(program, "#!/bin/sh\necho planted\n");
    fs::permissions(program, fs::perms::owner_all);
    WriteFile(dir / "text", "read by the started file\n");

    const auto result = vird::plugin::web::runner::Process::Run(
        BuildRelaunchCommand(programs, exe, {dir / "text"}));
    close(input[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "read by the started file\n");
}

// Waits for the forked child of user mode, which the runner itself never waits for: its pid and
// its wait status.
std::pair<pid_t, int> WaitForChild() {
    int status = 0;
    const pid_t child = wait(&status);
    EXPECT_GT(child, 0);
    return {child, status};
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
        EXPECT_EQ(RunUserMode(parser, {pkexec.Folder(), "/usr/bin", "/bin"}), 0);
        const auto [child, status] = WaitForChild();
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(WEXITSTATUS(status), row.child_exit);

        // Root starts the file of the child, which waited for pkexec, and writes a failure to that
        // child's pipe.
        const std::string started = "/proc/" + std::to_string(child) + "/exe";
        const std::string report_prefix = "/proc/" + std::to_string(child) + "/fd/";
        const std::string report_key = std::string(REPORT_CHANNEL_VARIABLE) + "='";
        const std::size_t report_at = trace.find(report_key + report_prefix);
        ASSERT_NE(report_at, std::string::npos) << trace;
        const std::size_t path_at = report_at + report_key.size();
        const std::string report_path = trace.substr(path_at, trace.find('\'', path_at) - path_at);
        const std::string command = BuildRelaunchCommand(
            pkexec.Programs(), started,
            {"-user", user, "-pid", pid, "-debug", "a b", "", "-user", "mallory"}, report_path);
        // The parent's two lines and the child's four; the two processes interleave freely.
        for (const std::string& line :
             {"Current user: " + user + "\n", std::string("Exit runner\n"),
              std::string("Fork for pkexec\n"), "Runner: " + GetExePath() + "\n",
              "Re run runner: cmd: " + command + "\n", std::string(row.child_line)})
            EXPECT_NE(trace.find(line), std::string::npos) << line;

        const auto arguments = pkexec.Arguments();
        ASSERT_EQ(arguments.size(), 16u);
        EXPECT_EQ(arguments[5], std::string(REPORT_CHANNEL_VARIABLE) + "=" + report_path);
        EXPECT_EQ(std::vector<std::string>(arguments.begin() + 6, arguments.end()),
                  (std::vector<std::string>{started, "-user", user, "-pid", pid, "-debug", "a b",
                                            "", "-user", "mallory"}));
    }
}

TEST(UserMode, SilentWithoutDebug) {
    FakePkexec pkexec(0);
    test_support::ScopedDebug debug(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunUserMode(MakeParser({"x"}), {pkexec.Folder(), "/usr/bin"}), 0);
    WaitForChild();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A caller that ignores SIGCHLD hands that on; the child still learns how the relaunch ended.
TEST(UserMode, TellsTheOutcomeWhenTheCallerIgnoresChildren) {
    FakePkexec pkexec(0);
    test_support::ScopedDebug debug;
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunUserMode(MakeParser({}), {pkexec.Folder(), "/usr/bin"}), 0);
    // With SIGCHLD ignored, wait returns once every child has ended, and reports none.
    EXPECT_EQ(wait(nullptr), -1);
    const std::string trace = testing::internal::GetCapturedStdout();
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_NE(trace.find("RunRunner: User allowed elevation, starting as root\n"),
              std::string::npos)
        << trace;
}

// Without pkexec or env in the system folders nothing is relaunched, whatever PATH holds.
TEST(UserMode, RefusesWithoutSystemPrograms) {
    FakePkexec pkexec(0);
    test_support::ScopedEnv path("PATH", pkexec.Folder() + ":" + std::getenv("PATH"));
    test_support::ScopedDebug debug;
    TempDir empty;
    struct Case {
        std::vector<std::string> folders;
        const char* missing;
    };
    const Case cases[] = {
        {{empty.path().string()}, "pkexec"},
        {{pkexec.Folder()}, "env"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.missing);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RunUserMode(MakeParser({}), row.folders), 0);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_NE(trace.find(std::string("Relaunch refused: no ") + row.missing +
                             " in the system folders\n"),
                  std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("Fork for pkexec"), std::string::npos) << trace;
    }
    EXPECT_FALSE(fs::exists(pkexec.Folder() + "/arguments"));
}

// The notification's body is plain text, which a server may read as markup: "&", "<" and ">" are
// written as entities. Without notify-send, gdbus gets the body as a string literal.
TEST(NotifyDesktop, SendsThePlainTextThroughTheSystemsProgram) {
    TempDir dir;
    const std::string record = dir / "record";
    struct Case {
        const char* program;
        // Where the body stands among the program's arguments, counted from the last.
        std::size_t from_end;
        const char* body;
    };
    const Case cases[] = {
        {"notify-send", 1, "it's &lt;a&gt; &amp; b"},
        {"gdbus", 4, "'it\\'s &lt;a&gt; &amp; b'"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.program);
        const std::string folder = dir / row.program;
        fs::create_directory(folder);
        const std::string program = folder + "/" + row.program;
        WriteFile(program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        EXPECT_TRUE(NotifyDesktop("it's <a> & b", {folder}));
        const auto arguments = Records(ReadFile(record));
        ASSERT_GE(arguments.size(), row.from_end);
        EXPECT_EQ(arguments[arguments.size() - row.from_end], row.body);
    }
    EXPECT_FALSE(NotifyDesktop("text", {dir.path().string()}));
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

// The kernel's format of an access control list: a version, then tag, permissions and id of each
// entry.
struct [[gnu::packed]] AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint32_t kAclUndefinedId = ~std::uint32_t{0};

// A list that gives the named user `user` read and write, with a mask that lets it through.
std::string AclGrantingWrite(std::uint32_t user) {
    const AclEntry entries[] = {
        {0x01, 7, kAclUndefinedId},  // owner
        {0x02, 6, user},             // the named user: read and write
        {0x04, 5, kAclUndefinedId},  // owning group
        {0x10, 7, kAclUndefinedId},  // mask
        {0x20, 5, kAclUndefinedId},  // others
    };
    std::string acl(reinterpret_cast<const char*>(&kAclVersion), sizeof kAclVersion);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

TEST(PrepareWorkDir, LeavesRootsOwnDirectoryWritableByRootAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    const std::string acl = AclGrantingWrite(nobody);
    if (setxattr(dir.path().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    ASSERT_EQ(removexattr(dir.path().c_str(), "system.posix_acl_access"), 0);
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* acl_list;  // an access control list that grants nobody write, or none
        const char* problem;
    };
    const Case cases[] = {
        {"root 0755", 0755, 0, 0, nullptr, ""},
        {"root 0775, as earlier runners made it", 0775, 0, 0, nullptr, ""},
        {"root 1777", 01777, 0, 0, nullptr, ""},
        {"group-writable, other group", 0775, 0, 100, nullptr, ""},
        {"named writer", 0755, 0, 0, "system.posix_acl_access", ""},
        {"named writer by default", 0755, 0, 0, "system.posix_acl_default", ""},
        {"user's own", 0700, nobody, 0, nullptr, " is not owned by root"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / row.name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(chown(path.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        if (row.acl_list) {
            ASSERT_EQ(setxattr(path.c_str(), row.acl_list, acl.data(), acl.size(), 0), 0);
        }
        const std::string problem = PrepareWorkDir(path);
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        if (*row.problem != '\0') {
            EXPECT_EQ(problem, "Work dir refused: " + path + row.problem);
            EXPECT_EQ(info.st_mode & 07777, row.mode);
            continue;
        }
        EXPECT_EQ(problem, "");
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"})
            EXPECT_LT(getxattr(path.c_str(), list, nullptr, 0), 0) << list;
    }
}

TEST(PrepareWorkDir, CreatesTheDirectoryForRootAloneUnderADefaultAcl) {
    TempDir dir;
    const std::string acl = AclGrantingWrite(12345);
    if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    const mode_t previous = umask(0);
    const std::string path = dir / "work";
    EXPECT_EQ(PrepareWorkDir(path), "");
    umask(previous);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"})
        EXPECT_LT(getxattr(path.c_str(), list, nullptr, 0), 0) << list;
}

TEST(PrepareWorkDir, RefusesWhatIsNotADirectoryOfItsOwn) {
    TempDir dir;
    WriteFile(dir / "file", "");
    fs::create_directory(dir / "dir");
    fs::create_directory_symlink(dir / "dir", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(PrepareWorkDir(dir / "file"), "Create dir failed: 17");
    EXPECT_EQ(PrepareWorkDir(dir / "dangling"), "Create dir failed: 17");
    EXPECT_EQ(PrepareWorkDir(dir / "link"),
              "Work dir refused: " + (dir / "link") + " is a symbolic link");
    EXPECT_EQ(PrepareWorkDir(dir / "no/such"), "Create dir failed: 2");
}

// What other users could put into root's directory while they could write there is gone before
// root writes into it; root's own files stay.
TEST(PrepareWorkDir, RemovesOtherUsersFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0775), 0);
    WriteFile(work + "/setup", "root's");
    WriteFile(work + "/libgcc_s.so.1", "planted");
    fs::create_symlink("/etc/passwd", work + "/libc.so.6");
    ASSERT_EQ(chown((work + "/libgcc_s.so.1").c_str(), nobody, 0), 0);
    ASSERT_EQ(lchown((work + "/libc.so.6").c_str(), nobody, 0), 0);
    test_support::ScopedDebug debug;
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrepareWorkDir(work), "");
    const std::string trace = testing::internal::GetCapturedStdout();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"setup"});
    EXPECT_NE(trace.find("Removed file of another user: " + work + "/libgcc_s.so.1\n"),
              std::string::npos)
        << trace;

    fs::create_directory(work + "/folder");
    ASSERT_EQ(chown((work + "/folder").c_str(), nobody, 0), 0);
    EXPECT_EQ(PrepareWorkDir(work),
              "Work dir refused: " + work + " holds a folder of another user: folder");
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
    const std::string acl = AclGrantingWrite(12345);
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

// Starts the installer open at `path`, as root mode starts the one it has just written.
int StartOpenInstaller(const std::string& path, const std::string& name,
                       const std::vector<std::string>& tokens) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const int status = StartInstaller(fd, name, tokens);
    close(fd);
    return status;
}

TEST(StartInstaller, ReportsWhetherTheInstallerStarted) {
    TempDir dir;
    const std::string record = dir / "record";
    const std::string installer = dir / "installer";
    WriteFile(installer, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record + "'\n");
    fs::permissions(installer, fs::perms::owner_all);
    WriteFile(dir / "not-executable", "#!/bin/sh\n");
    WriteFile(dir / "unknown-format", "neither ELF nor script");
    fs::permissions(dir / "unknown-format", fs::perms::owner_all);

    struct Case {
        const char* name;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"started", installer, 0},
        {"not executable", dir / "not-executable", 1},
        {"unknown format", dir / "unknown-format", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StartOpenInstaller(row.path, "name", {"-user", "a b", ""}), row.status);
        WaitForChild();
    }
    // A script started through its descriptor reads itself from /dev/fd; the argument list
    // follows unchanged.
    const auto records = Records(ReadFile(record));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].rfind("/dev/fd/", 0), 0u) << records[0];
    EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.end()),
              (std::vector<std::string>{"-user", "a b", ""}));
}

// The file started is the one held open, whatever has been put at its name since; a program
// started so gets the name as argument 0 (the shell's $0 under -c without further operands), and
// the arguments after it as they are (echo).
TEST(StartInstaller, StartsTheOpenFileNotItsName) {
    TempDir dir;
    const std::string record = dir / "record";
    const std::string installer = dir / "installer";
    WriteFile(installer, "#!/bin/sh\necho opened > '" + record + "'\n");
    fs::permissions(installer, fs::perms::owner_all);
    const int fd = open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriteFile(dir / "other", "#!/bin/sh\necho other > '" + record + "'\n");
    fs::permissions(dir / "other", fs::perms::owner_all);
    fs::rename(dir / "other", installer);
    EXPECT_EQ(StartInstaller(fd, "installer", {}), 0);
    WaitForChild();
    close(fd);
    EXPECT_EQ(ReadFile(record), "opened\n");

    const int shell = open("/bin/sh", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(shell, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartInstaller(shell, "argument-zero", {"-c", "printf '%s\\n' \"$0\""}), 0);
    WaitForChild();
    close(shell);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "argument-zero\n");

    const int echo = open("/bin/echo", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(echo, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartInstaller(echo, "argument-zero", {"x"}), 0);
    WaitForChild();
    close(echo);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\n");
}

// The arguments are traced before the fork, so the child writes nothing before the start; a
// failed start is traced with its reason on the next line.
TEST(StartInstaller, TracesArgumentsAndFailure) {
    TempDir dir;
    WriteFile(dir / "not-executable", "");
    test_support::ScopedDebug debug;
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartOpenInstaller(dir / "not-executable", "name", {"-user", "bob"}), 1);
    WaitForChild();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "args 0: -user\nargs 1: bob\nExecl failed\nStart error: Permission denied\n");
}

}  // namespace

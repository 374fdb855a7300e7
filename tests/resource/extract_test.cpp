// Copying an indexed member out into a file of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/file_access.h"
#include "sw/resource_section.h"

namespace {

using reader = sw::payload_reader;
using namespace payload_fixture;

constexpr std::size_t big_size = (3u << 20) + 7;

// An image whose payload, written by GNU tar, holds members of 512, 1025, 0 and `big_size`
// bytes named after their sizes ("big" last), with the payload at the end of the file.
class Extract : public testing::Test {
  protected:
    void SetUp() override {
        WriteFile(source / "512", pattern_bytes(512, 1));
        WriteFile(source / "1025", pattern_bytes(1025, 2));
        WriteFile(source / "0", "");
        WriteFile(source / "big", pattern_bytes(big_size, 3));
        run("tar --format=gnu -cf " + QuoteForShell(source / "payload.tar") + " -C " +
            QuoteForShell(source.path()) + " 512 1025 0 big");
        archive = ReadFile(source / "payload.tar");
        image = make_elf64({{".blobres", SHT_PROGBITS, 0, archive}});
        WriteFile(source / "image", image.bytes);
        previous_umask = ::umask(027);
    }
    void TearDown() override { ::umask(previous_umask); }

    scratch_dir source;
    scratch_dir out;
    std::string archive;
    elf_image image;
    mode_t previous_umask = 0;
};

TEST_F(Extract, WritesTheMemberWithThePlainCreateMode) {
    reader payload(source / "image");
    ASSERT_TRUE(payload.valid());
    for (const std::string key : {"512", "1025", "0", "big"}) {
        SCOPED_TRACE(key);
        const std::string destination = out / ("copy-" + key);
        EXPECT_TRUE(payload.extract(key, destination));
        EXPECT_EQ(ReadFile(destination), ReadFile(source / key));
        struct stat status {};
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(out.names(),
              (std::vector<std::string>{"copy-0", "copy-1025", "copy-512", "copy-big"}));
}

// The members come from the file that was indexed, through the descriptor the walk read: a file
// put in its place afterwards (another payload under the same name) is never read.
TEST_F(Extract, CopiesFromTheFileThatWasIndexed) {
    reader payload(source / "image");
    ASSERT_TRUE(payload.valid());
    const std::string replacement = source / "replacement";
    std::string other = image.bytes;
    const auto data = image.data_offsets[0] + tar::BLOCK_SIZE;  // the member "512"
    other.replace(data, 512, std::string(512, 'X'));
    WriteFile(replacement, other);
    ASSERT_EQ(::rename(replacement.c_str(), (source / "image").c_str()), 0);

    const std::string destination = out / "copy";
    EXPECT_TRUE(payload.extract("512", destination));
    EXPECT_EQ(ReadFile(destination), ReadFile(source / "512"));
}

// A concurrent run may start the file the moment it has its name, so it must have its final mode
// by then, whatever the umask.
TEST_F(Extract, GivenModeIsSetBeforeTheFileTakesItsName) {
    reader payload(source / "image");
    for (const mode_t mode : {0555u, 0700u, 0644u}) {
        SCOPED_TRACE(mode);
        const std::string destination = out / "installer";
        EXPECT_TRUE(payload.extract("1025", destination, mode));
        struct stat status {};
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(destination), ReadFile(source / "1025"));
    }
    EXPECT_EQ(out.names(), (std::vector<std::string>{"installer"}));
}

// Otherwise a file left by an earlier run would pass for the member.
TEST_F(Extract, EmptyMemberReplacesAnEarlierFile) {
    WriteFile(out / "0", "left by an earlier run");
    reader payload(source / "image");
    EXPECT_TRUE(payload.extract("0", out / "0"));
    EXPECT_EQ(ReadFile(out / "0"), "");
}

TEST_F(Extract, RelativeDestinationLandsInTheWorkingDirectory) {
    reader payload(source / "image");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(out.path());
    const bool extracted = payload.extract("512", "relative");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(extracted);
    EXPECT_EQ(out.names(), std::vector<std::string>{"relative"});
}

struct failure_row {
    const char* name;
    std::string key;
    std::string destination;  // under the output directory
};

TEST_F(Extract, FailsWithoutLeavingFiles) {
    std::filesystem::create_directory(out / "directory");
    const std::vector<failure_row> rows = {
        {"unknown key", "missing", "file"},
        {"missing directory", "512", "missing/file"},
        {"destination is a directory", "512", "directory"},
        {"destination ends with a slash", "512", "file/"},
    };
    reader payload(source / "image");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(payload.extract(row.key, out / row.destination));
        EXPECT_EQ(out.names(), std::vector<std::string>{"directory"});
        EXPECT_TRUE(std::filesystem::is_empty(out / "directory"));
    }
}

TEST_F(Extract, MemberPastTheSectionEndIsNeverExtracted) {
    // The section ends inside the data of "big", the last member.
    archive.resize(archive.size() - 10240);
    WriteFile(source / "image", make_elf64({{".blobres", SHT_PROGBITS, 0, archive}}).bytes);
    reader payload(source / "image");
    EXPECT_FALSE(payload.extract("big", out / "big"));
    EXPECT_TRUE(out.names().empty());
}

TEST_F(Extract, FailedCopyKeepsTheEarlierFile) {
    WriteFile(out / "big", "earlier");
    reader payload(source / "image");
    ASSERT_TRUE(payload.valid());
    // The image shrinks after indexing, so the copy meets its end.
    std::filesystem::resize_file(source / "image", payload["big"].data_offset() + 1000);
    EXPECT_FALSE(payload.extract("big", out / "big"));
    EXPECT_EQ(ReadFile(out / "big"), "earlier");
    EXPECT_EQ(out.names(), std::vector<std::string>{"big"});
}

TEST_F(Extract, ReplacesASymbolicLinkWithoutFollowingIt) {
    WriteFile(out / "target", "original");
    std::filesystem::create_symlink(out / "target", out / "link");
    reader payload(source / "image");
    EXPECT_TRUE(payload.extract("512", out / "link"));
    EXPECT_FALSE(std::filesystem::is_symlink(out / "link"));
    EXPECT_EQ(ReadFile(out / "link"), ReadFile(source / "512"));
    EXPECT_EQ(ReadFile(out / "target"), "original");
}

// An installer left running by an earlier run cannot be opened for writing (ETXTBSY).
TEST_F(Extract, ReplacesARunningExecutable) {
    const std::string installer = out / "installer";
    std::filesystem::copy_file("/bin/sleep", installer);
    std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
    const char* arguments[] = {installer.c_str(), "30", nullptr};
    pid_t child = 0;
    // posix_spawn returns once the child has replaced itself with the program.
    ASSERT_EQ(::posix_spawn(&child, installer.c_str(), nullptr, nullptr,
                            const_cast<char* const*>(arguments), environ),
              0);
    const int busy = ::open(installer.c_str(), O_WRONLY);
    const int open_error = errno;
    EXPECT_EQ(busy, -1);
    EXPECT_EQ(open_error, ETXTBSY);

    reader payload(source / "image");
    EXPECT_TRUE(payload.extract("1025", installer));
    EXPECT_EQ(ReadFile(installer), ReadFile(source / "1025"));
    EXPECT_EQ(out.names(), std::vector<std::string>{"installer"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The descriptor that unpacking hands back reads the bytes written, is open for reading only (so
// the file can be executed through it) and stays on them when the name is given to another file.
TEST_F(Extract, OpenedDescriptorStaysOnTheWrittenFile) {
    reader payload(source / "image");
    ASSERT_TRUE(payload.valid());
    const std::string destination = out / "installer";
    using action = sw::member_target::action;
    auto unpacked = payload.unpack(out.fd().get(), [](const std::string& key) {
        return key == "1025" ? sw::member_target{action::write, "installer", 0555}
                             : sw::member_target{action::skip, "", 0};
    });
    ASSERT_EQ(unpacked.result, sw::unpack_result::outcome::done);
    const sw::detail::unique_fd written = std::move(unpacked.files.at("1025").file);
    ASSERT_TRUE(written);
    EXPECT_EQ(::fcntl(written.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(written.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(payload.extract("512", destination));
    std::string bytes(1025, '\0');
    EXPECT_TRUE(sw::detail::read_exact(written.get(), 0, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, ReadFile(source / "1025"));
    EXPECT_EQ(sw::detail::file_size(written.get()), 1025u);
    EXPECT_EQ(out.names(), std::vector<std::string>{"installer"});

    EXPECT_FALSE(payload.extract("missing", out / "missing"));
    EXPECT_FALSE(payload.extract("512", out / "no-folder/file"));
}

// Nothing of a stored payload takes its name unless every wanted member was written whole, as
// with a compressed one: a member that cannot be written leaves the earlier files as they were.
TEST_F(Extract, UnpacksAllOrNothing) {
    reader payload(source / "image");
    ASSERT_TRUE(payload.valid());
    WriteFile(out / "1025", "earlier");
    using action = sw::member_target::action;
    // The member "512" is written under a name that no file can take.
    const auto unpacked = payload.unpack(out.fd().get(), [](const std::string& key) {
        return sw::member_target{action::write, key == "512" ? "no/such/folder" : key, 0644};
    });
    EXPECT_EQ(unpacked.result, sw::unpack_result::outcome::write_failed);
    EXPECT_EQ(unpacked.failed_name, "no/such/folder");
    EXPECT_TRUE(unpacked.files.empty());
    EXPECT_EQ(ReadFile(out / "1025"), "earlier");
    EXPECT_EQ(out.names(), std::vector<std::string>{"1025"});
}

struct copy_row {
    const char* name;
    sw::detail::copy_method method;
};

// The one copy of a byte range, from each of its ways on: the in-kernel copies and the plain
// reads and writes that stand in where the kernel cannot copy between the two files.
TEST(CopyRange, CopiesExactlyTheRangeOrFails) {
    using sw::detail::copy_end;
    using sw::detail::copy_method;
    const std::vector<copy_row> rows = {
        {"copy_file_range", copy_method::copy_file_range},
        {"sendfile", copy_method::sendfile},
        {"read and write", copy_method::read_write},
    };
    scratch_dir dir;
    const std::string bytes = pattern_bytes(big_size, 4);
    WriteFile(dir / "source", bytes);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto from = sw::detail::open_for_reading(dir / "source");
        sw::detail::unique_fd to(
            ::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(from && to);
        auto method = row.method;
        EXPECT_EQ(sw::detail::copy_bytes(from.get(), 5, bytes.size() - 5, to.get(), method),
                  copy_end::complete);
        // A way that the files refuse gives way to a slower one, never to a faster one.
        EXPECT_GE(method, row.method);
        EXPECT_EQ(ReadFile(dir / "copy"), bytes.substr(5));
        method = row.method;
        EXPECT_EQ(sw::detail::copy_bytes(from.get(), 5, bytes.size(), to.get(), method),
                  copy_end::source_ended);
    }
}

// The copy for callers that need only to know whether the range came whole.
TEST(CopyRange, TellsWhetherTheWholeRangeWasCopied) {
    scratch_dir dir;
    const std::string bytes = pattern_bytes(big_size, 4);
    WriteFile(dir / "source", bytes);
    const auto from = sw::detail::open_for_reading(dir / "source");
    sw::detail::unique_fd to(::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(from && to);
    EXPECT_TRUE(sw::detail::copy_range(from.get(), 5, bytes.size() - 5, to.get()));
    EXPECT_EQ(ReadFile(dir / "copy"), bytes.substr(5));
    EXPECT_FALSE(sw::detail::copy_range(from.get(), 5, bytes.size(), to.get()));
}

}  // namespace

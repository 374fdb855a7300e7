// The portable runner's own answers to C library functions (runner/portable/system_functions.cpp),
// linked into this test as into the runner, against what the C library itself answers.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "tests/support/files.h"

namespace {

using ::testing::ExitedWithCode;

// The C library's own answer, through a call the runner does not replace.
struct StatResult {
    int result;
    int error;
    struct stat status;
};

template <typename Call>
StatResult Capture(Call call) {
    StatResult captured{};
    errno = 0;
    captured.result = call(&captured.status);
    captured.error = errno;
    return captured;
}

void ExpectSameStatus(const StatResult& own, const StatResult& library) {
    ASSERT_EQ(own.result, library.result);
    if (own.result != 0) {
        EXPECT_EQ(own.error, library.error);
        return;
    }
    EXPECT_EQ(own.status.st_dev, library.status.st_dev);
    EXPECT_EQ(own.status.st_ino, library.status.st_ino);
    EXPECT_EQ(own.status.st_mode, library.status.st_mode);
    EXPECT_EQ(own.status.st_nlink, library.status.st_nlink);
    EXPECT_EQ(own.status.st_uid, library.status.st_uid);
    EXPECT_EQ(own.status.st_size, library.status.st_size);
    EXPECT_EQ(own.status.st_mtim.tv_sec, library.status.st_mtim.tv_sec);
    EXPECT_EQ(own.status.st_mtim.tv_nsec, library.status.st_mtim.tv_nsec);
}

class SystemFunctionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = dir_ / "file";
        test_support::WriteFile(file_, "seven b");
        ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0700), 0);
        ASSERT_EQ(symlink("file", (dir_ / "link").c_str()), 0);
        ASSERT_EQ(symlink("nothing", (dir_ / "dangling").c_str()), 0);
    }

    test_support::TempDir dir_;
    std::string file_;
};

TEST_F(SystemFunctionsTest, StatAndLstatAnswerAsTheLibrary) {
    for (const char* name : {"file", "dir", "link", "dangling", "missing", "file/below"}) {
        SCOPED_TRACE(name);
        const std::string path = dir_ / name;
        ExpectSameStatus(
            Capture([&](struct stat* s) { return stat(path.c_str(), s); }),
            Capture([&](struct stat* s) { return fstatat(AT_FDCWD, path.c_str(), s, 0); }));
        ExpectSameStatus(Capture([&](struct stat* s) { return lstat(path.c_str(), s); }),
                         Capture([&](struct stat* s) {
                             return fstatat(AT_FDCWD, path.c_str(), s, AT_SYMLINK_NOFOLLOW);
                         }));
    }
}

TEST_F(SystemFunctionsTest, FstatAnswersAsTheLibrary) {
    const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An open descriptor, and one that is not open.
    for (const int tried : {fd, -1}) {
        SCOPED_TRACE(tried);
        ExpectSameStatus(
            Capture([&](struct stat* s) { return fstat(tried, s); }),
            Capture([&](struct stat* s) { return fstatat(tried, "", s, AT_EMPTY_PATH); }));
    }
    close(fd);
}

TEST_F(SystemFunctionsTest, CopyFileRangeCopiesFromTheOffsetAndMovesIt) {
    const int from = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string copy = dir_ / "copy";
    const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    off64_t offset = 2;
    EXPECT_EQ(copy_file_range(from, &offset, to, nullptr, 4, 0), 4);
    EXPECT_EQ(offset, 6);
    close(to);
    EXPECT_EQ(test_support::ReadFile(copy), "ven ");

    errno = 0;
    EXPECT_EQ(copy_file_range(-1, nullptr, from, nullptr, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    close(from);
}

TEST(GetrandomTest, FillsTheWholeBuffer) {
    std::array<unsigned char, 64> first{};
    std::array<unsigned char, 64> second{};
    ASSERT_EQ(getrandom(first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(getrandom(second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    EXPECT_NE(first, second);
}

// Makes the kernel answer the getrandom system call with ENOSYS, as one before 3.17 does.
bool RefuseGetrandomSystemCall() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a process of its own, since the filter cannot be taken back: 0 when getrandom filled the
// buffer although the system call was refused, else which step failed.
int GetrandomWithoutTheSystemCall() {
    std::array<unsigned char, 32> bytes{};
    if (!RefuseGetrandomSystemCall()) return 2;
    if (syscall(SYS_getrandom, bytes.data(), bytes.size(), 0) != -1 || errno != ENOSYS) return 3;
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return 4;
    return bytes == decltype(bytes){} ? 5 : 0;
}

TEST(GetrandomTest, ReadsTheRandomDeviceOnAKernelWithoutTheCall) {
    EXPECT_EXIT(_exit(GetrandomWithoutTheSystemCall()), ExitedWithCode(0), "");
}

int FunctionOfThisProgram() {
    return 1;
}

TEST(DlFindObjectTest, FindsTheObjectAndTablesThatTheLibraryFinds) {
    // This program's own definition is hidden; the name finds the C library's.
    using FindObject = int (*)(void*, dl_find_object*);
    const auto library_find = reinterpret_cast<FindObject>(dlsym(RTLD_DEFAULT, "_dl_find_object"));
    ASSERT_NE(library_find, nullptr);
    ASSERT_NE(library_find, &_dl_find_object);

    int on_stack = 0;
    const struct Row {
        const char* name;
        void* address;
    } rows[] = {
        {"this program", reinterpret_cast<void*>(&FunctionOfThisProgram)},
        {"the C library", dlsym(RTLD_DEFAULT, "getpid")},
        {"the C++ library", dlsym(RTLD_DEFAULT, "_ZSt9terminatev")},
        {"the stack", &on_stack},
        {"no object", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        dl_find_object own{};
        dl_find_object library{};
        const int found = _dl_find_object(row.address, &own);
        ASSERT_EQ(found, library_find(row.address, &library));
        if (found != 0) continue;
        EXPECT_EQ(own.dlfo_eh_frame, library.dlfo_eh_frame);
        EXPECT_NE(own.dlfo_eh_frame, nullptr);
        EXPECT_LE(own.dlfo_map_start, row.address);
        EXPECT_GT(own.dlfo_map_end, row.address);
    }
}

// The names that `path` leaves to the dynamic loader: the undefined symbols of its dynamic symbol
// table, whatever their version.
std::set<std::string> ImportedNames(const std::string& path) {
    const std::string file = test_support::ReadFile(path);
    // A copy of the struct at `offset`; throws when the file ends before it does.
    const auto read = [&]<typename Struct>(Struct& into, std::uint64_t offset) {
        if (offset > file.size() || file.size() - offset < sizeof into)
            throw std::out_of_range(path + ": ELF structure past the end of the file");
        std::memcpy(&into, file.data() + offset, sizeof into);
    };
    Elf64_Ehdr header{};
    read(header, 0);
    const auto section = [&](std::uint64_t index) {
        Elf64_Shdr section_header{};
        read(section_header, header.e_shoff + index * sizeof(Elf64_Shdr));
        return section_header;
    };
    std::set<std::string> names;
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr names_section = section(symbols.sh_link);
        const std::string strings = file.substr(names_section.sh_offset, names_section.sh_size);
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol{};
            read(symbol, symbols.sh_offset + at);
            if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0) continue;
            names.insert(strings.substr(symbol.st_name,
                                        strings.find('\0', symbol.st_name) - symbol.st_name));
        }
    }
    return names;
}

// Had the runner lost one of its own definitions, the link would bind the C library's own
// function, of a version newer than 2.17, and the runner would import the name.
TEST(RunnerBindingTest, TakesNoneOfTheseFunctionsFromTheCLibrary) {
    const std::set<std::string> imported = ImportedNames(RUNNER_FILE);
    // The table was found and read: the runner does import functions that glibc 2.17 has.
    ASSERT_EQ(imported.count("geteuid"), 1u);
    for (const char* name : {"stat", "lstat", "fstat", "copy_file_range", "getrandom",
                             "__libc_single_threaded", "_dl_find_object"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(imported.count(name), 0u);
    }
}

}  // namespace

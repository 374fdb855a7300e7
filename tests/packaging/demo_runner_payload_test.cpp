// The packaged demo runner, as the build makes it, read by the runner's own payload reader: a
// compressed payload, which unpacks to the installer and the runtime byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sw/resource_section.h"
#include "tests/support/files.h"

namespace {

using Reader = sw::payload_reader;
using test_support::ReadFile;

TEST(DemoRunnerPayload, UnpacksTheInstallerAndTheRuntimeByteForByte) {
    const Reader reader(DEMO_RUNNER);
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(reader.form(), sw::payload_form::compressed);
    ASSERT_TRUE(reader.streamed());

    test_support::TempDir dir;
    const sw::detail::unique_fd folder(
        ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto unpacked = reader.unpack(folder.get(), [](const std::string& key) {
        return sw::member_target{sw::member_target::action::write, key.substr(key.rfind('/') + 1),
                                 0500};
    });
    ASSERT_EQ(unpacked.result, sw::unpack_result::outcome::done);
    ASSERT_EQ(unpacked.files.size(), 2u);

    struct Row {
        const char* key;
        const char* original;
    };
    const Row rows[] = {
        {"VirdPlugin.Installer/rivurazavo-zuzid-ero", DEMO_INSTALLER},
        {"VirdPlugin.Installer/libstdc++.so.6", DEMO_RUNTIME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        ASSERT_EQ(unpacked.files.count(row.key), 1u);
        const auto& file = unpacked.files.at(row.key);
        EXPECT_EQ(ReadFile(dir / file.name), ReadFile(row.original));
        // The descriptor is on the file written, which has its mode.
        struct stat by_descriptor, by_name;
        ASSERT_EQ(fstat(file.file.get(), &by_descriptor), 0);
        ASSERT_EQ(stat((dir / file.name).c_str(), &by_name), 0);
        EXPECT_EQ(by_descriptor.st_ino, by_name.st_ino);
        EXPECT_EQ(by_name.st_mode & 07777, 0500u);
    }
    // Nothing but the two files: no temporary file left.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"libstdc++.so.6", "rivurazavo-zuzid-ero"}));
}

}  // namespace

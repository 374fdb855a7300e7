// The packaged demo runner, as the build makes it, read by the runner's own archive reader.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sw/resource_section.h"
#include "tests/support/files.h"

namespace {

using Reader = sw::payload_reader;
using test_support::ReadFile;

// The .blobres section's file offset, found from the section headers here, apart from the reader
// under test. 0 when there is none.
unsigned long FindPayloadOffset(const std::string& image) {
    Elf64_Ehdr header;
    if (image.size() < sizeof header) return 0;
    std::memcpy(&header, image.data(), sizeof header);
    if (header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > image.size()) return 0;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    if (header.e_shstrndx >= sections.size()) return 0;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    for (const Elf64_Shdr& section : sections) {
        if (image.compare(names.sh_offset + section.sh_name, sizeof ".blobres", ".blobres",
                          sizeof ".blobres") == 0)
            return section.sh_offset;
    }
    return 0;
}

unsigned long RoundUpToBlock(unsigned long size) {
    return (size + 511) / 512 * 512;
}

TEST(DemoRunnerPayload, IndexesTheInstallerAndTheRuntimeWhereTheyLie) {
    const std::string image = ReadFile(DEMO_RUNNER);
    const std::string installer = ReadFile(DEMO_INSTALLER);
    const std::string runtime = ReadFile(DEMO_RUNTIME);
    const unsigned long section = FindPayloadOffset(image);
    ASSERT_NE(section, 0u);

    const Reader reader(DEMO_RUNNER);
    ASSERT_TRUE(reader.valid());
    ASSERT_EQ(reader.blobs().size(), 2u);

    // The directory header, then each member's header right before its data.
    const unsigned long installer_offset = section + 1024;
    const unsigned long runtime_offset = installer_offset + RoundUpToBlock(installer.size()) + 512;
    struct Row {
        const char* key;
        unsigned long data_offset;
        const std::string& content;
    };
    const Row rows[] = {
        {"VirdPlugin.Installer/rivurazavo-zuzid-ero", installer_offset, installer},
        {"VirdPlugin.Installer/libstdc++.so.6", runtime_offset, runtime},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        ASSERT_EQ(reader.blobs().count(row.key), 1u);
        const auto& blob = reader[row.key];
        EXPECT_EQ(blob.path(), row.key);
        EXPECT_EQ(blob.data_offset(), row.data_offset);
        ASSERT_EQ(blob.size(), row.content.size());
        EXPECT_TRUE(image.compare(blob.data_offset(), blob.size(), row.content) == 0);
    }
}

}  // namespace

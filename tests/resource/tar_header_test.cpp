// The tar header codec that the reader and pack's writer share: a header written by the one is
// read back by the other.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/byte_source.h"
#include "sw/tar_archive.h"

namespace {

using namespace payload_fixture;
using sw::detail::TAR_BLOCK_SIZE;

// One header to write: the member name, its permission bits, its data size and its one-character
// type ('5' for a directory, '0' for a file).
struct header_row {
    const char* name;
    std::string member;
    unsigned mode;
    std::uint64_t size;
    char type;
};

TEST(TarHeader, WrittenHeadersReadBack) {
    // 2^33 - 1 is 77777777777 in octal, the most that 11 digits hold. 2^33 needs a twelfth digit
    // and so goes into base 256. A 100-byte name fills the name field with no ending zero byte.
    const std::vector<header_row> rows = {
        {"directory", "./VirdPlugin.Installer/", 0775, 0, '5'},
        {"installer", "./VirdPlugin.Installer/setup", 0775, 1025, '0'},
        {"largest size in octal", "big", 0755, (std::uint64_t{1} << 33) - 1, '0'},
        {"size in base 256", "huge", 0755, std::uint64_t{1} << 33, '0'},
        {"name of 100 bytes", std::string(100, 'n'), 0644, 1, '0'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string block =
            sw::detail::gnu_tar_header(row.member, row.mode, row.size, row.type);
        ASSERT_EQ(block.size(), TAR_BLOCK_SIZE);
        // The checksum as tar stores it, summed here apart from the codec.
        char digits[24];
        // tar stores the checksum as six octal digits, a zero byte and a blank, filling its 8-byte
        // field.
        std::snprintf(digits, sizeof digits, "%06lo", tar::checksum_of(block, 0));
        EXPECT_EQ(block.substr(tar::CHECKSUM_FIELD, 8), std::string(digits) + '\0' + ' ');
        EXPECT_EQ(block.substr(tar::MAGIC_FIELD, 8), tar::GNU_MAGIC);

        sw::detail::TARFileHeader header;
        // The block is read back through the header struct, as the reader would map it from an
        // archive.
        std::memcpy(&header, block.data(), sizeof header);
        sw::detail::tar_entry entry;
        ASSERT_EQ(sw::detail::decode_tar_header(header, entry), sw::detail::header_fault::none);
        EXPECT_EQ(entry.name, row.member);
        EXPECT_EQ(entry.size, row.size);
        EXPECT_EQ(entry.type, row.type);
        // The permission bits go through the same number decoder as the size.
        EXPECT_EQ(sw::detail::decode_tar_number(header.mode, sizeof header.mode), row.mode);
    }
}

TEST(TarHeader, SameInputsGiveTheSameBytes) {
    // Nothing that varies between calls, such as a time, enters the header, while a changed size
    // changes the bytes.
    EXPECT_EQ(sw::detail::gnu_tar_header("a", 0644, 5, '0'),
              sw::detail::gnu_tar_header("a", 0644, 5, '0'));
    EXPECT_NE(sw::detail::gnu_tar_header("a", 0644, 5, '0'),
              sw::detail::gnu_tar_header("a", 0644, 6, '0'));
}

TEST(TarHeader, DataFillsWholeBlocksAndArchivesWholeRecords) {
    EXPECT_EQ(sw::detail::tar_padding(0), 0u);
    // tar_padding gives the bytes up to the next 512-byte boundary, so 1 and 513 each need 511.
    EXPECT_EQ(sw::detail::tar_padding(1), 511u);
    EXPECT_EQ(sw::detail::tar_padding(512), 0u);
    EXPECT_EQ(sw::detail::tar_padding(513), 511u);
    EXPECT_EQ(sw::detail::TAR_RECORD_SIZE, 20 * TAR_BLOCK_SIZE);
    // Two end blocks at least, then up to the end of the record.
    EXPECT_EQ(sw::detail::tar_archive_size(0), sw::detail::TAR_RECORD_SIZE);
    // 18 blocks of data plus the two end blocks make 20, exactly one 10240-byte record. 19 blocks
    // plus two make 21, which needs a second record.
    EXPECT_EQ(sw::detail::tar_archive_size(18 * TAR_BLOCK_SIZE), sw::detail::TAR_RECORD_SIZE);
    EXPECT_EQ(sw::detail::tar_archive_size(19 * TAR_BLOCK_SIZE), 2 * sw::detail::TAR_RECORD_SIZE);
}

TEST(TarHeader, WalkReadsAnArchiveOfWrittenHeaders) {
    // 1025 bytes take three blocks with 511 bytes of padding. The archive before resizing is
    // therefore five blocks, 2560 bytes, and is then padded out to one record.
    const std::string data = pattern_bytes(1025);
    std::string archive = sw::detail::gnu_tar_header("./dir/", 0775, 0, '5') +
                          sw::detail::gnu_tar_header("./dir/file", 0755, data.size(), '0') + data +
                          std::string(sw::detail::tar_padding(data.size()), '\0');
    archive.resize(sw::detail::tar_archive_size(archive.size()), '\0');
    const sw::detail::buffer_source source(archive);
    const auto index = sw::detail::index_archive(source, 0, archive.size());
    ASSERT_FALSE(index.damage);
    ASSERT_EQ(index.members.size(), 1u);
    // The directory is not indexed, and the key drops the leading "./". The file's data starts
    // after both headers, at byte 1024.
    EXPECT_EQ(index.members[0].key, "dir/file");
    EXPECT_EQ(index.members[0].data_offset, 2 * TAR_BLOCK_SIZE);
    EXPECT_EQ(index.members[0].size, data.size());
    EXPECT_EQ(archive.substr(2 * TAR_BLOCK_SIZE, data.size()), data);
}

}  // namespace

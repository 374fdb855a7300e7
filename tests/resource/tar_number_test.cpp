// Decoding the numeric fields of a tar header.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sw/tar_archive.h"

namespace {

using namespace std::string_literals;

// A raw field of 12 or 8 bytes and its value, or nothing when decoding must refuse it.
struct number_row {
    const char* name;
    std::string field;
    std::optional<unsigned long> value;
};

TEST(TarNumber, DecodesOctalAndBase256Fields) {
    // 1750 in octal is 1000. Octal digits may be led by blanks and ended by a zero byte or a
    // blank, but nothing else may follow. A first byte with its top bit set marks base 256, and
    // the rest of that byte's bits count too, so 0x81 before seven zero bytes is 2^56. The 0x40
    // bit, or a value past 64 bits, is refused.
    const std::vector<number_row> rows = {
        {"12 digits", "000000001750"s, 1000},
        {"11 digits and a zero byte", "00000001750\0"s, 1000},
        {"digits, zero byte and blank", "000001750\0 \0"s, 1000},
        {"leading blanks", "     1750 \0\0"s, 1000},
        {"largest 11 digits", "77777777777\0"s, 8589934591},
        {"only zero bytes", std::string(12, '\0'), std::nullopt},
        {"only blanks", std::string(12, ' '), std::nullopt},
        {"digit 8", "00000001780\0"s, std::nullopt},
        {"blank between digits", "0000 0001750"s, std::nullopt},
        {"letter after a zero byte", "0001750\0x\0\0\0"s, std::nullopt},
        {"base-256", "\x80\0\0\0\0\0\0\0\0\0\x01\x02"s, 0x102},
        {"base-256 uses the low bits of the first byte", "\x81\0\0\0\0\0\0\0"s, 1ul << 56},
        {"base-256 largest 64-bit value", "\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"s,
         0xffffffffffffffff},
        {"base-256 beyond 64 bits", "\x80\0\0\x01\0\0\0\0\0\0\0\0"s, std::nullopt},
        {"base-256 negative", std::string(12, '\xff'), std::nullopt},
        {"base-256 with the sign bit", "\xc0\0\0\0\0\0\0\0\0\0\0\x01"s, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sw::detail::decode_tar_number(row.field.data(), row.field.size()), row.value);
    }
}

}  // namespace

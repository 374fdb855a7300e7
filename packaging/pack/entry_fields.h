#pragma once

// The fields of an entry's own header block that --list shows and --extract gives the files it
// writes: numbers and names as they take them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sw/tar_archive.h"

namespace pack {

// The number in a numeric field, 0 when it holds none.
inline std::uint64_t field_number(const char* field, std::size_t length) {
    return sw::detail::decode_tar_number(field, length).value_or(0);
}

// The text of a name field, up to its first zero byte.
inline std::string field_text(const char* field, std::size_t length) {
    return std::string(field, strnlen(field, length));
}

}  // namespace pack

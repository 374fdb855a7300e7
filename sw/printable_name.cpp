/*
 * Escapes a name byte by byte for display: the backslash and the eight C escape letters get their
 * two-character forms, printable ASCII from space to tilde passes through, and every other byte
 * becomes a backslash and three octal digits.
 */
#include "sw/printable_name.h"

#include <cstdio>

namespace sw {

std::string quote_name(std::string_view name) {
    std::string quoted;
    for (const char character : name) {
        // The cast makes bytes above 0x7F compare as 128 to 255 rather than as negative chars, so
        // they fail the printable test and print as three octal digits.
        const auto byte = static_cast<unsigned char>(character);
        switch (byte) {
            case '\\':
                quoted += "\\\\";
                continue;
            case '\a':
                quoted += "\\a";
                continue;
            case '\b':
                quoted += "\\b";
                continue;
            case '\f':
                quoted += "\\f";
                continue;
            case '\n':
                quoted += "\\n";
                continue;
            case '\r':
                quoted += "\\r";
                continue;
            case '\t':
                quoted += "\\t";
                continue;
            case '\v':
                quoted += "\\v";
                continue;
            default:
                break;
        }
        if (byte >= 0x20 && byte < 0x7F) {
            quoted += character;
        } else {
            char escaped[8];
            // A byte is at most 0377, so the escape is four characters plus the terminator and
            // fits in 8; byte 0x1B, for example, becomes \033.
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            quoted += escaped;
        }
    }
    return quoted;
}

}  // namespace sw

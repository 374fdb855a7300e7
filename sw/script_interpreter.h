#pragma once

// A "#!" installer runs its interpreter as root. What the interpreter is, as the kernel reads it,
// and whether anyone but root could change it: one rule for pack, which refuses such an installer
// when it packs it, and for root mode, which refuses to start it on the machine it runs on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

// The bytes of a "#!" line that the kernel reads.
inline constexpr std::size_t INTERPRETER_LINE_LENGTH = 256;

struct interpreter_line {
    // What follows "#!" and any blanks, up to a blank, a tab or the line's end; a carriage return
    // stays part of it, as it does for the kernel.
    std::string interpreter;
    // The line ends in a carriage return: the script was saved with CRLF line ends.
    bool ends_in_carriage_return = false;
};

// The "#!" line at the start of `head`, or nothing when `head` does not start with "#!".
std::optional<interpreter_line> parse_interpreter_line(std::string_view head);

// The "#!" line of the file open at `fd`, or nothing when it is no script (or cannot be read).
std::optional<interpreter_line> read_interpreter_line(int fd);

// Why someone other than root could change what `path` names: the file or a folder on its way,
// following every symbolic link on the way (the link itself, where it lies, and where it leads),
// as "<place> is owned by another user than root" or "<place> is writable by other users than
// root" with the place escaped; or why it cannot be vouched for (not an absolute path, not there).
// An empty string when only root can. Group write counts: the group may have other members; with
// an access control list the group bits are the most that any named user or group gets.
std::string find_changeable_by_others(const std::string& path);

}  // namespace sw

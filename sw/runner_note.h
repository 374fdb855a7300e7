#pragma once

// The ELF note that marks an executable as a runner of this project: pack attaches a payload
// only to a file that carries it, so that no other program (a system tool, the installer given in
// the runner's place) is ever packed as the runner. It lies in the section ".note.virdplugin"
// as a standard ELF note (see `readelf -n`): owner "VirdPlugin", type 1, description "runner".

#include <elf.h>

#include <cstddef>

namespace sw {

inline constexpr char RUNNER_NOTE_SECTION[] = ".note.virdplugin";
inline constexpr char RUNNER_NOTE_OWNER[] = "VirdPlugin";
inline constexpr Elf64_Word RUNNER_NOTE_TYPE = 1;
inline constexpr char RUNNER_NOTE_DESCRIPTION[] = "runner";

// The note as it is stored: header, then owner and description, each with its zero byte and
// padded to 4 bytes.
struct runner_note {
    Elf64_Nhdr header;
    char owner[(sizeof RUNNER_NOTE_OWNER + 3) / 4 * 4];
    char description[(sizeof RUNNER_NOTE_DESCRIPTION + 3) / 4 * 4];
};

inline constexpr runner_note RUNNER_NOTE = {
    {sizeof RUNNER_NOTE_OWNER, sizeof RUNNER_NOTE_DESCRIPTION, RUNNER_NOTE_TYPE},
    "VirdPlugin",
    "runner",
};

}  // namespace sw

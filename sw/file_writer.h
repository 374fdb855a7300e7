#pragma once

// The one way the payload library writes files: into a folder open at a descriptor, each file
// first as an exclusive temporary file for its owner only (no other user can open it while it is
// written, nor put a link at its name), which gets its final mode and time before it takes its
// name, so that the name never shows a file without them. The files of a batch take their names
// together, only once every one of them was written whole. A temporary file is listed for removal
// by a signal that ends the process until it has its name or is gone (sw/temporary_files.h).

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sw/file_access.h"

namespace sw {

// A temporary file's name: "." + the name it will take + "." + random letters.
inline constexpr std::string_view TEMPORARY_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t TEMPORARY_RANDOM_LENGTH = 8;

// Whether `name`, a file name without its folder, is that of a temporary file of a batch: one
// that a process killed outright (SIGKILL, a power cut) leaves behind.
bool is_temporary_name(std::string_view name);

class file_batch {
  public:
    // Files in the folder open at `directory`, which stays the caller's and open meanwhile.
    explicit file_batch(int directory);
    // Removes every file that has not taken its name.
    ~file_batch();
    file_batch(const file_batch&) = delete;
    file_batch& operator=(const file_batch&) = delete;

    // Starts the file that is to take the name `name` (a plain name in the folder) with `mode`
    // and, when given, the modification time `modified`: the descriptor to write it through, or
    // -1 (errno set) when it cannot be made. A later file of the same name replaces the earlier.
    int add(const std::string& name, mode_t mode, std::optional<timespec> modified = {});

    // Removes every file that has not taken its name.
    void discard();

    // Removes the file that was to take the name `name`, before the batch is committed.
    void drop(const std::string& name);

    struct committed {
        // By name: a read-only descriptor of each file, opened before it took its name, so that
        // it stays on these bytes whatever becomes of the name; the file can be executed
        // through it.
        std::map<std::string, detail::unique_fd> files;
        // The name of the file that could not be finished or take its name, with every file of
        // the batch that had not taken its name removed; empty when all did.
        std::string failed;
    };

    // Gives every file its mode and time, then its name, each name replacing what stood there
    // in one step (a running program's file, a planted link: replaced, never followed).
    committed commit();

  private:
    struct pending_file {
        detail::unique_fd writer;
        std::string temporary_name;
        mode_t mode;
        std::optional<timespec> modified;
    };
    void remove(pending_file& file);

    int directory_;
    std::map<std::string, pending_file> pending_;
};

}  // namespace sw

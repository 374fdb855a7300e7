/*
 * Writes a batch of files into a directory descriptor so that no name ever shows a half-written
 * file. add creates each file under a hidden random name, exclusive and owner-only, and returns
 * its write descriptor. commit sets each file's mode and time, reopens it read-only and checks it
 * is still the written inode, and only when every file passes renames them all. pending_ maps each
 * final name to its writer and temporary name; discard, drop and the destructor remove whatever is
 * still pending.
 */
#include "sw/file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "sw/temporary_files.h"

namespace sw {

bool is_temporary_name(std::string_view name) {
    // The suffix is a dot plus the random letters, nine characters; e.g. ".run.ab12cd34" (13
    // characters) passes: leading dot, a dot nine from the end, and eight letters from
    // TEMPORARY_LETTERS.
    constexpr std::size_t suffix = 1 + TEMPORARY_RANDOM_LENGTH;
    if (name.size() < 2 + suffix || name.front() != '.' || name[name.size() - suffix] != '.')
        return false;
    return name.substr(name.size() - TEMPORARY_RANDOM_LENGTH)
               .find_first_not_of(TEMPORARY_LETTERS) == std::string_view::npos;
}

file_batch::file_batch(int directory) : directory_(directory) {}

file_batch::~file_batch() {
    discard();
}

void file_batch::remove(pending_file& file) {
    // The writer is closed, by replacing it with an empty one, before its temporary name is
    // removed.
    file.writer = detail::unique_fd();
    detail::remove_temporary_file(directory_, file.temporary_name);
}

void file_batch::discard() {
    for (auto& [name, file] : pending_) remove(file);
    pending_.clear();
}

void file_batch::drop(const std::string& name) {
    const auto found = pending_.find(name);
    if (found == pending_.end()) return;
    remove(found->second);
    pending_.erase(found);
}

int file_batch::add(const std::string& name, mode_t mode, std::optional<timespec> modified) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // A pending file of the same name is removed first, so the map keeps one entry per name.
    drop(name);
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        unsigned char random[TEMPORARY_RANDOM_LENGTH];
        // Getting fewer random bytes than asked fails the whole call.
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        std::string temporary_name = "." + name + ".";
        for (const unsigned char byte : random)
            temporary_name += TEMPORARY_LETTERS[byte % TEMPORARY_LETTERS.size()];
        // O_EXCL refuses any existing file or link at the name; 0600 keeps it owner-only until
        // commit's fchmod.
        detail::unique_fd writer(::openat(directory_, temporary_name.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!writer) {
            // A name clash draws new letters, up to 100 tries; after that the call fails with
            // EEXIST.
            if (errno == EEXIST) continue;
            return -1;
        }
        detail::register_temporary_file(directory_, temporary_name);
        const int fd = writer.get();
        pending_[name] = {std::move(writer), std::move(temporary_name), mode, modified};
        return fd;
    }
    errno = EEXIST;
    return -1;
}

file_batch::committed file_batch::commit() {
    committed result;
    // Every file is finished first, so that no name is taken while another file may still fail.
    for (auto& [name, file] : pending_) {
        bool finished = ::fchmod(file.writer.get(), file.mode) == 0;
        if (finished && file.modified) {
            // UTIME_OMIT leaves the access time alone; only the modification time is set.
            const timespec times[2] = {{0, UTIME_OMIT}, *file.modified};
            finished = ::futimens(file.writer.get(), times) == 0;
        }
        detail::unique_fd reader(finished ? ::openat(directory_, file.temporary_name.c_str(),
                                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                          : -1);
        struct stat written, opened;
        // The reopened name must lead to the very inode that was written, or this file fails the
        // batch.
        finished = reader && ::fstat(file.writer.get(), &written) == 0 &&
                   ::fstat(reader.get(), &opened) == 0 && written.st_dev == opened.st_dev &&
                   written.st_ino == opened.st_ino;
        // The writer is closed before the file can be started: exec refuses a file open for
        // writing (ETXTBSY). Its close reports a failed write-back.
        if (!file.writer.close()) finished = false;
        if (!finished) {
            result.failed = name;
            discard();
            result.files.clear();
            return result;
        }
        result.files[name] = std::move(reader);
    }
    // Each entry leaves pending_ once renamed, so a later failure's discard and the destructor
    // remove only files that still lack their names.
    for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
        pending_file& file = it->second;
        if (::renameat(directory_, file.temporary_name.c_str(), directory_, it->first.c_str()) !=
            0) {
            result.failed = it->first;
            result.files.erase(it->first);
            discard();
            return result;
        }
        detail::forget_temporary_file(directory_, file.temporary_name);
    }
    return result;
}

}  // namespace sw

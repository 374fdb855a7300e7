/*
 * Reads a script's "#!" line as the kernel does and checks whether anyone but root could change a
 * path. The check walks the path one part at a time with lstat and follows each symbolic link by
 * hand. `push_parts` keeps a stack of the parts still to go, so a link's target is pushed and
 * walked in place of the link. The walk stops at the first entry that is not owned by root or that
 * its group or others can write.
 */
#include "sw/script_interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "sw/file_access.h"
#include "sw/printable_name.h"

namespace sw {
namespace {

// How many symbolic links the check follows, as the kernel does at most.
constexpr int MAX_LINKS = 40;

// The parts of `path` between slashes, last first, so that the next one is at the back.
void push_parts(std::vector<std::string>& pending, std::string_view path) {
    // Empty parts are skipped, so doubled or trailing slashes add nothing. For example,
    // "/usr//bin/" gives "usr" and "bin", with "usr" ending at the back of `pending`.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// Why anyone but root could change the entry at `place`, whose status is `status`.
std::string find_entry_changeable(const std::string& place, const struct stat& status) {
    if (status.st_uid != 0) return quote_name(place) + " is owned by another user than root";
    // The mode bits of a symbolic link itself are ignored, since Linux does not use them; its
    // owner still counts.
    if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return quote_name(place) + " is writable by other users than root";
    return "";
}

}  // namespace

std::optional<interpreter_line> parse_interpreter_line(std::string_view head) {
    if (!head.starts_with("#!")) return std::nullopt;
    // For "#!/bin/sh -e\n" the line is "/bin/sh -e". A line with no newline within the first 256
    // bytes runs to that cut.
    std::string_view line = head.substr(0, INTERPRETER_LINE_LENGTH);
    line = line.substr(2, line.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                    : line.find('\n') - 2);
    interpreter_line parsed;
    parsed.ends_in_carriage_return = line.ends_with('\r');
    const std::size_t start = line.find_first_not_of(" \t");
    // A line with nothing but blanks still gives a result, with an empty interpreter.
    if (start != std::string_view::npos)
        parsed.interpreter = line.substr(start, line.find_first_of(" \t", start) - start);
    return parsed;
}

std::optional<interpreter_line> read_interpreter_line(int fd) {
    char head[INTERPRETER_LINE_LENGTH];
    // pread at offset 0 leaves the descriptor's position as it was. A file shorter than 256 bytes
    // gives fewer bytes.
    const ssize_t length = ::pread(fd, head, sizeof head, 0);
    if (length < 0) return std::nullopt;
    return parse_interpreter_line(std::string_view(head, static_cast<std::size_t>(length)));
}

std::string find_changeable_by_others(const std::string& path) {
    if (path.empty() || path.front() != '/') return quote_name(path) + " is not an absolute path";
    // The path resolved so far (links followed, "" for the root folder) and the parts still to go.
    std::string resolved;
    std::vector<std::string> pending;
    push_parts(pending, path);
    struct stat status;
    // The root folder is checked first, because the loop checks only the entries below it.
    if (::lstat("/", &status) != 0) return "/ cannot be examined";
    if (std::string problem = find_entry_changeable("/", status); !problem.empty()) return problem;
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // ".." drops the last part of `resolved`, so "/usr/lib" becomes "/usr", and "" stays
            // "". The parent needs no new check, because it was checked on the way down.
            resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
            continue;
        }
        const std::string place = resolved + "/" + part;
        if (::lstat(place.c_str(), &status) != 0) return quote_name(place) + " cannot be examined";
        if (std::string problem = find_entry_changeable(place, status); !problem.empty())
            return problem;
        if (!S_ISLNK(status.st_mode)) {
            resolved = place;
            continue;
        }
        // The count covers the whole walk, not one link chain.
        if (++links > MAX_LINKS) return quote_name(path) + " has too many symbolic links";
        char target[PATH_MAX];
        const ssize_t length = ::readlink(place.c_str(), target, sizeof target);
        // A length that fills the buffer may be cut short, and a length of 0 gives no target.
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target)
            return quote_name(place) + " cannot be examined";
        const std::string_view to(target, static_cast<std::size_t>(length));
        // An absolute target starts again from the root. A relative one resolves against the
        // link's folder, which is still `resolved`.
        if (to.front() == '/') resolved.clear();
        push_parts(pending, to);
    }
    return "";
}

}  // namespace sw

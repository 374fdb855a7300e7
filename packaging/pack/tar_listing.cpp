/*
 * Renders payload entries as the lines of a verbose tar listing, one per entry and in the order
 * given. Each line is built from mode letters, an owner/group pair, a size or device number padded
 * to a column that only widens, a local-time stamp, the quoted name and any link target. Fields
 * come from the raw header through field_number and field_text.
 */
#include "packaging/pack/tar_listing.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <utility>

#include "packaging/pack/entry_fields.h"
#include "packaging/pack/pack.h"

namespace pack {
namespace {

// The first letter comes from the type, with '0', NUL and '7' all shown as regular files, followed
// by three rwx triples.
std::string mode_string(const payload_entry& entry) {
    const auto mode = field_number(entry.header.mode, sizeof entry.header.mode);
    std::string letters;
    switch (entry.type) {
        case '0':
        case '\0':
        case '7':
            letters = "-";
            break;
        case '1':
            letters = "h";
            break;
        case '2':
            letters = "l";
            break;
        case '3':
            letters = "c";
            break;
        case '4':
            letters = "b";
            break;
        case '5':
            letters = "d";
            break;
        case '6':
            letters = "p";
            break;
        default:
            letters = "?";
    }
    const struct {
        int shift;
        std::uint64_t special;
        char setter;
    } groups[] = {{6, 04000, 's'}, {3, 02000, 's'}, {0, 01000, 't'}};
    for (const auto& group : groups) {
        const auto bits = mode >> group.shift;
        char execute = (bits & 1) != 0 ? 'x' : '-';
        if ((mode & group.special) != 0) {
            execute = (bits & 1) != 0 ? group.setter : static_cast<char>(group.setter - 'a' + 'A');
        }
        letters += (bits & 4) != 0 ? 'r' : '-';
        letters += (bits & 2) != 0 ? 'w' : '-';
        letters += execute;
    }
    return letters;
}

std::string time_stamp(std::uint64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[64];
    // Seconds above INT64_MAX, a failed localtime_r or an empty strftime result fall back to the
    // raw number of seconds.
    if (seconds > static_cast<std::uint64_t>(INT64_MAX) || localtime_r(&time, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

}  // namespace

std::vector<std::string> list_lines(const std::vector<payload_entry>& entries) {
    std::vector<std::string> lines;
    // The width only grows, so lines already built keep their padding. For example, "root/root"
    // with size "0" needs 11, so it gets 19-9-1-1 = 8 spaces.
    std::size_t width = 19;  // tar's starting width of "user/group size"
    for (const auto& entry : entries) {
        const auto& header = entry.header;
        const auto owner_part = [](const char* name, std::size_t name_size, const char* id,
                                   std::size_t id_size) {
            const std::string text = field_text(name, name_size);
            // An empty user or group name falls back to the numeric id.
            return text.empty() ? std::to_string(field_number(id, id_size)) : quote_name(text);
        };
        const std::string owner =
            owner_part(header.uname, sizeof header.uname, header.uid, sizeof header.uid) + "/" +
            owner_part(header.gname, sizeof header.gname, header.gid, sizeof header.gid);
        // Character and block devices show "major,minor" in place of a size.
        const std::string size =
            entry.type == '3' || entry.type == '4'
                ? std::to_string(field_number(header.devmajor, sizeof header.devmajor)) + "," +
                      std::to_string(field_number(header.devminor, sizeof header.devminor))
                : std::to_string(entry.size);
        width = std::max(width, owner.size() + 1 + size.size());
        std::string line = mode_string(entry) + " " + owner + " " +
                           std::string(width - owner.size() - 1 - size.size(), ' ') + size + " " +
                           time_stamp(field_number(header.mtime, sizeof header.mtime)) + " " +
                           quote_name(entry.name);
        // Only symlinks ('2') and hard links ('1') append their target; the link field is ignored
        // for every other type.
        const std::string link = field_text(header.linkname, sizeof header.linkname);
        if (entry.type == '2') {
            line += " -> " + quote_name(link);
        } else if (entry.type == '1') {
            line += " link to " + quote_name(link);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace pack

// Looking into a packaged runner without running it: --list, --check and --extract.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <utility>

#include "packaging/pack/elf_program.h"
#include "packaging/pack/pack.h"
#include "packaging/pack/payload_file.h"
#include "sw/elf_section.h"
#include "sw/resource_section.h"
#include "sw/zstd_frame.h"

namespace pack {
namespace {

using sw::detail::decode_tar_number;

// How messages name the runner at `path`: escaped as member names are, since a path may hold
// anything.
std::string runner_label(const std::string& path) {
    return "runner '" + quote_name(path) + "'";
}

std::string section_problem(sw::detail::section_search result) {
    using sw::detail::section_search;
    switch (result) {
        case section_search::found:
            break;
        case section_search::not_elf:
            return "is not an ELF file";
        case section_search::elf32:
            return "is a 32-bit ELF file; the runner reads only 64-bit ones";
        case section_search::not_elf64:
            return "is not a 64-bit ELF file";
        case section_search::not_little_endian:
            return "is not a little-endian ELF file";
        case section_search::damaged:
            return "is damaged: its ELF header, section header table or section names cannot be "
                   "read in full";
        case section_search::no_section:
            return std::string("has no ") + sw::RESOURCE_SECTION_NAME +
                   " section: it carries no payload";
    }
    return {};
}

std::uint64_t number(const char* field, std::size_t length) {
    return decode_tar_number(field, length).value_or(0);
}

std::string field_text(const char* field, std::size_t length) {
    return std::string(field, strnlen(field, length));
}

std::string mode_string(const payload_entry& entry) {
    const auto mode = number(entry.header.mode, sizeof entry.header.mode);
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
    if (seconds > static_cast<std::uint64_t>(INT64_MAX) || localtime_r(&time, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

// The lines `tar tv` prints for the entries, with its widening column of owner and size.
std::vector<std::string> list_lines(const std::vector<payload_entry>& entries) {
    std::vector<std::string> lines;
    std::size_t width = 19;  // tar's starting width of "user/group size"
    for (const auto& entry : entries) {
        const auto& header = entry.header;
        const auto owner_part = [](const char* name, std::size_t name_size, const char* id,
                                   std::size_t id_size) {
            const std::string text = field_text(name, name_size);
            return text.empty() ? std::to_string(number(id, id_size)) : quote_name(text);
        };
        const std::string owner =
            owner_part(header.uname, sizeof header.uname, header.uid, sizeof header.uid) + "/" +
            owner_part(header.gname, sizeof header.gname, header.gid, sizeof header.gid);
        const std::string size =
            entry.type == '3' || entry.type == '4'
                ? std::to_string(number(header.devmajor, sizeof header.devmajor)) + "," +
                      std::to_string(number(header.devminor, sizeof header.devminor))
                : std::to_string(entry.size);
        width = std::max(width, owner.size() + 1 + size.size());
        std::string line = mode_string(entry) + " " + owner + " " +
                           std::string(width - owner.size() - 1 - size.size(), ' ') + size + " " +
                           time_stamp(number(header.mtime, sizeof header.mtime)) + " " +
                           quote_name(entry.name);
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

// The parts of the path under the extraction directory where `entry` goes, as tar takes them:
// without a leading "/", empty parts and "."; a name with ".." could leave the directory and is
// refused.
std::vector<std::string> extraction_path(const payload_entry& entry, const std::string& directory) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= entry.name.size()) {
        const auto slash = std::min(entry.name.find('/', start), entry.name.size());
        std::string part = entry.name.substr(start, slash - start);
        if (part == "..") {
            throw failure("member '" + quote_name(entry.name) + "' would be written outside '" +
                          quote_name(directory) + "'");
        }
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

// The mode that an extracted file or directory gets: the stored permission bits less the umask,
// as tar gives them to an ordinary user, and never writable by others.
mode_t extracted_mode(const payload_entry& entry, mode_t umask_bits) {
    return static_cast<mode_t>(number(entry.header.mode, sizeof entry.header.mode)) & 0777 &
           ~umask_bits & ~static_cast<mode_t>(S_IWOTH);
}

// The directory `name` in `parent_fd`, made when missing; never a symbolic link's target.
sw::detail::unique_fd open_directory(int parent_fd, const std::string& name,
                                     const std::string& label) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    sw::detail::unique_fd fd(::openat(parent_fd, name.c_str(), flags));
    if (fd) return fd;
    if (errno == ENOTDIR || errno == ELOOP) {
        throw failure("cannot extract into '" + label + "': it is not a directory");
    }
    if (errno != ENOENT) throw failure("cannot extract '" + label + "': " + error_text(errno));
    // Made with the umask's mode; the stored mode is set once everything is written.
    if (::mkdirat(parent_fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        throw failure("cannot extract '" + label + "': " + error_text(errno));
    }
    fd = sw::detail::unique_fd(::openat(parent_fd, name.c_str(), flags));
    if (!fd) throw failure("cannot extract '" + label + "': " + error_text(errno));
    return fd;
}

std::string random_suffix() {
    unsigned char random[4] = {};
    if (::getentropy(random, sizeof random) != 0) {
        throw failure(std::string("cannot make a temporary name: ") + error_text(errno));
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
    return hex;
}

// A member being extracted: written to a new file beside its name, which takes the name once the
// data has come whole, so an existing file or link of that name is replaced and never written
// through.
class extracted_file {
  public:
    extracted_file(const payload_entry& entry, sw::detail::unique_fd directory, std::string name,
                   std::string label)
        : entry_(entry),
          directory_(std::move(directory)),
          name_(std::move(name)),
          label_(std::move(label)),
          partial_("." + name_.substr(0, 200) + "." + random_suffix()) {
        file_ = sw::detail::unique_fd(::openat(directory_.get(), partial_.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file_) throw failure("cannot extract '" + label_ + "': " + error_text(errno));
        register_temporary(directory_.get(), partial_);
    }
    extracted_file(const extracted_file&) = delete;
    extracted_file& operator=(const extracted_file&) = delete;
    // A file that did not take its name is removed.
    ~extracted_file() {
        if (named_) return;
        ::unlinkat(directory_.get(), partial_.c_str(), 0);
        unregister_temporary();
    }

    void write(const char* data, std::size_t length) {
        if (!sw::detail::write_all(file_.get(), data, length)) {
            throw failure("cannot extract '" + label_ + "': " + error_text(errno));
        }
    }

    // Gives the file its mode, time and name.
    void finish(mode_t umask_bits) {
        const auto mtime =
            static_cast<time_t>(number(entry_.header.mtime, sizeof entry_.header.mtime));
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (::fchmod(file_.get(), extracted_mode(entry_, umask_bits)) != 0 ||
            ::futimens(file_.get(), times) != 0 || !file_.close() ||
            ::renameat(directory_.get(), partial_.c_str(), directory_.get(), name_.c_str()) != 0) {
            throw failure("cannot extract '" + label_ + "': " + error_text(errno));
        }
        named_ = true;
        unregister_temporary();
    }

  private:
    const payload_entry& entry_;
    sw::detail::unique_fd directory_;
    std::string name_;
    std::string label_;
    std::string partial_;
    sw::detail::unique_fd file_;
    bool named_ = false;
};

std::string joined_path(const std::string& directory, const std::vector<std::string>& parts,
                        std::size_t count) {
    std::string path = directory;
    for (std::size_t i = 0; i < count; ++i) {
        path += (path.empty() || path.back() == '/' ? "" : "/") + parts[i];
    }
    return path;
}

// Refuses, before anything is written, a payload that unpacks to more than the free space of the
// file system that `directory` (or, while it does not exist, the folder it is made in) lies on.
// The archive's declared size is taken as it is: its headers make it a little more than the
// members need.
void check_free_space(const payload_file& payload, const std::string& directory) {
    struct statvfs space;
    if (::statvfs(directory.c_str(), &space) != 0 &&
        (errno != ENOENT || ::statvfs(directory_of(directory).c_str(), &space) != 0)) {
        return;  // Nothing to compare with: writing will tell.
    }
    // Blocks kept for root count only for root.
    const std::uint64_t blocks = ::geteuid() == 0 ? space.f_bfree : space.f_bavail;
    const std::uint64_t free_bytes = blocks * space.f_frsize;
    if (payload.unpacked_size() > free_bytes) {
        throw failure(payload.label() + ": the payload unpacks to " +
                      std::to_string(payload.unpacked_size()) + " bytes, but '" +
                      quote_name(directory) + "' has " + std::to_string(free_bytes) +
                      " bytes free; extract it where there is room for it");
    }
}

}  // namespace

payload_file::payload_file(const std::string& path, const std::string& label)
    : label_(label), fd_(sw::detail::open_for_reading(path)), image_(fd_.get()) {
    if (!fd_) throw failure("cannot read " + label + ": " + error_text(errno));
    struct stat status;
    if (::fstat(fd_.get(), &status) != 0) {
        throw failure("cannot read " + label + ": " + error_text(errno));
    }
    if (!S_ISREG(status.st_mode)) throw failure(label + " is not a regular file");
    const auto section = sw::detail::locate_section(image_, sw::RESOURCE_SECTION_NAME);
    if (section.result != sw::detail::section_search::found) {
        throw failure(label + " " + section_problem(section.result));
    }
    section_offset_ = section.offset;
    stored_size_ = section.size;
    digest_ = sw::check_payload_digest(image_, section.offset, section.size);
    if (digest_.fault != sw::digest_fault::none) {
        throw failure(label + ": damaged payload: " + sw::describe(digest_.fault));
    }
    walk([this](const sw::detail::archive_entry& entry) {
        entries_.push_back({entry.header, entry.type, entry.name, entry.size, entry.data_offset});
        if (sw::detail::is_regular_type(entry.type)) {
            std::string_view key = entry.name;
            if (key.starts_with("./")) key.remove_prefix(2);
            members_.push_back({std::string(key), entry.data_offset, entry.size});
        }
        return sink();
    });
}

std::uint64_t payload_file::unpacked_size() const {
    return digest_.form == sw::payload_form::plain ? stored_size_ : digest_.record.unpacked_size;
}

std::unique_ptr<sw::detail::byte_source> payload_file::member_bytes(
    const sw::detail::archive_member& member) const {
    if (digest_.form != sw::payload_form::compressed) {
        return std::make_unique<range_source>(image_, member.data_offset, member.size);
    }
    return std::make_unique<sw::detail::zstd_range_source>(image_, section_offset_, stored_size_,
                                                           member.data_offset, member.size);
}

void payload_file::replay(
    const std::function<sink(std::size_t index, const payload_entry& entry)>& open) const {
    std::size_t index = 0;
    const std::string changed = label_ + " changed while being read";
    walk([&](const sw::detail::archive_entry& entry) {
        if (index == entries_.size()) throw failure(changed);
        const payload_entry& first = entries_[index];
        if (entry.type != first.type || entry.name != first.name || entry.size != first.size ||
            entry.data_offset != first.data_offset) {
            throw failure(changed);
        }
        return open(index++, first);
    });
    if (index != entries_.size()) throw failure(changed);
}

void payload_file::walk(const std::function<sink(const sw::detail::archive_entry&)>& visit) const {
    std::optional<sw::detail::archive_damage> damage;
    if (digest_.form != sw::payload_form::compressed) {
        std::vector<char> piece(64 << 10);
        damage = sw::detail::walk_archive(
            image_, section_offset_, stored_size_, [&](const sw::detail::archive_entry& entry) {
                const sink to = visit(entry);
                for (std::uint64_t done = 0; to && done < entry.size;) {
                    const auto length = static_cast<std::size_t>(
                        std::min<std::uint64_t>(piece.size(), entry.size - done));
                    if (!image_.read(entry.data_offset + done, piece.data(), length)) {
                        throw failure(label_ + " became shorter while being read");
                    }
                    to(piece.data(), length);
                    done += length;
                }
            });
    } else {
        sw::detail::zstd_frame_source frame(image_, section_offset_, stored_size_);
        if (const std::string fault = sw::find_frame_damage(frame, digest_.record);
            !fault.empty()) {
            throw failure(label_ + ": damaged payload: " + fault);
        }
        damage = sw::detail::walk_archive(
            frame, 0, *frame.size(), [&](const sw::detail::archive_entry& entry) {
                const sink to = visit(entry);
                if (!to) return;
                frame.route(entry.data_offset, entry.size,
                            [to](const char* data, std::size_t length) {
                                to(data, length);
                                return true;
                            });
            });
        if (!damage) frame.finish();
        if (!frame.fault().empty()) throw failure(label_ + ": damaged payload: " + frame.fault());
    }
    if (damage) {
        throw failure(label_ + ": damaged archive at " + std::to_string(damage->offset) + ": " +
                      damage->what);
    }
}

std::vector<sw::detail::archive_member> archive_members(const sw::detail::byte_source& image,
                                                        std::uint64_t offset, std::uint64_t size,
                                                        std::string& damage) {
    const auto index = sw::detail::index_archive(image, offset, size);
    if (index.damage) {
        damage = "damaged archive at " + std::to_string(index.damage->offset) + ": " +
                 index.damage->what;
    }
    // index_archive keeps repeated keys in archive order.
    return index.members;
}

std::string layout_problem(const sw::layout_check& check) {
    const std::string work_dir = std::string(sw::WORK_DIR_NAME) + "/";
    switch (check.fault) {
        case sw::layout_fault::none:
            return {};
        case sw::layout_fault::outside_work_dir:
            return "member '" + quote_name(check.key) + "' does not lie directly in " + work_dir +
                   ", so the runner refuses to unpack it";
        case sw::layout_fault::runtime_by_another_name:
            return "member '" + quote_name(check.key) +
                   "' is taken for the runtime library by its name, which must be " +
                   sw::RUNTIME_NAME;
        case sw::layout_fault::no_installer:
            return "the payload holds no installer in " + work_dir;
        case sw::layout_fault::several_installers: {
            std::vector<std::string> names;
            for (const auto& name : check.installers) names.push_back(quote_name(name));
            return "the payload holds more than one installer: " + join(names, ", ");
        }
        case sw::layout_fault::several_runtimes:
            return std::string("the payload holds ") + sw::RUNTIME_NAME + " " +
                   std::to_string(check.runtime_count) + " times";
    }
    return {};
}

std::vector<std::string> installer_warnings(const sw::detail::byte_source& installer,
                                            const sw::detail::byte_source* runtime) {
    std::vector<std::string> warnings;
    const auto program = read_elf_program(installer);
    std::optional<elf_program> runtime_program;
    if (runtime != nullptr) {
        runtime_program = read_elf_program(*runtime);
        if (auto reason = runtime_not_used(program)) warnings.push_back(std::move(*reason));
    }
    const std::string fix =
        " (build the installer against an older libstdc++, or link it "
        "statically)";
    const auto beyond = versions_beyond_level_30(program);
    if (runtime_program) {
        // Those beyond level 30 have a warning of their own.
        auto lacking = versions_lacking_in(program, *runtime_program);
        std::erase_if(lacking, [&beyond](const std::string& version) {
            return std::find(beyond.begin(), beyond.end(), version) != beyond.end();
        });
        if (!lacking.empty()) {
            warnings.push_back("needs " + join(lacking, ", ") + " of " + sw::RUNTIME_NAME +
                               ", which the packaged " + sw::RUNTIME_NAME +
                               " lacks: it fails to start wherever the runner unpacks that "
                               "runtime, on systems below level 30 (package the " +
                               sw::RUNTIME_NAME + " that the installer was built with)");
        }
    }
    if (beyond.empty()) return warnings;
    const std::string needs = "needs " + join(beyond, ", ") + " of " + sw::RUNTIME_NAME +
                              ", which a level-30 system (libstdc++.so.6.0.30, GCC 12) lacks";
    if (!runtime_program) {
        warnings.push_back(needs +
                           ", and no runtime is packaged: it fails to start on every "
                           "system below level 31" +
                           fix);
        return warnings;
    }
    const auto& provided = runtime_program->version_definitions;
    const bool runtime_provides = std::all_of(beyond.begin(), beyond.end(), [&](const auto& v) {
        return std::find(provided.begin(), provided.end(), v) != provided.end();
    });
    if (runtime_provides) {
        warnings.push_back(needs + ": the runner leaves the packaged " + sw::RUNTIME_NAME +
                           " unused on a system at level 30 or newer, so the installer fails to "
                           "start on one at level 30" +
                           fix);
    } else {
        warnings.push_back(needs + ", and so does the packaged " + sw::RUNTIME_NAME +
                           ": it fails to start wherever the runner leaves that runtime unused "
                           "and wherever it uses it" +
                           fix);
    }
    return warnings;
}

void list_payload(const std::string& runner) {
    const payload_file payload(runner, runner_label(runner));
    for (const auto& line : list_lines(payload.entries())) std::cout << line << '\n';
}

void check_payload(const std::string& runner) {
    const std::string label = runner_label(runner);
    const payload_file payload(runner, label);
    const auto check = sw::check_layout(payload.members());
    if (const std::string problem = layout_problem(check); !problem.empty()) {
        throw failure(label + ": " + problem);
    }
    const std::string installer_name = quote_name(check.installers.front());
    const auto installer = payload.member_bytes(*check.installer);
    const auto runtime = check.runtime ? payload.member_bytes(*check.runtime) : nullptr;
    for (const auto& warning : installer_warnings(*installer, runtime.get())) {
        warn("installer '" + installer_name + "' in " + label + " " + warning);
    }
    std::cout << quote_name(runner) << ": payload sound: installer " << installer_name
              << (runtime ? std::string(", runtime ") + sw::RUNTIME_NAME : "") << '\n';
}

void show_payload_info(const std::string& runner) {
    const payload_file payload(runner, runner_label(runner));
    const auto& check = payload.digest();
    const bool digested = check.form != sw::payload_form::plain;
    std::cout << "form: " << sw::form_name(check.form) << '\n';
    if (check.form == sw::payload_form::compressed) {
        std::cout << "codec: zstd, level " << check.record.level << '\n';
    } else {
        std::cout << "codec: none\n";
    }
    std::cout << "stored size: " << payload.stored_size() << " bytes\n";
    std::cout << "unpacked size: " << payload.unpacked_size() << " bytes\n";
    if (digested) {
        sw::payload_digest digest;
        std::copy(std::begin(check.record.digest), std::end(check.record.digest), digest.begin());
        std::cout << "digest: XXH3-128 " << sw::to_hex(digest) << " (matches)\n";
    } else {
        std::cout << "digest: none\n";
    }
    // A plain payload has no record to say so, and its runner keeps the files as runners did.
    const bool keeps = !digested || (check.record.flags & sw::DIGEST_FLAG_KEEP_FILES) != 0;
    std::cout << "unpacked files: " << (keeps ? "kept" : "removed") << " once the installer ends\n";
}

void extract_payload(const std::string& runner, const std::string& directory) {
    const payload_file payload(runner, runner_label(runner));
    // Every name is checked before anything is written.
    std::vector<std::vector<std::string>> targets;
    for (const auto& entry : payload.entries()) {
        targets.push_back(extraction_path(entry, directory));
    }
    check_free_space(payload, directory);
    const mode_t umask_bits = ::umask(0);
    ::umask(umask_bits);

    struct stat status;
    if ((::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) &&
        ::mkdir(directory.c_str(), 0777) != 0) {
        throw failure("cannot make directory '" + quote_name(directory) +
                      "': " + error_text(errno));
    }
    const sw::detail::unique_fd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        throw failure("cannot make directory '" + quote_name(directory) +
                      "': " + error_text(errno));
    }

    // Modes and times of directories are set last, as writing into them changes their times and
    // their mode may forbid writing. Each file is written once, as its data is decoded.
    std::vector<std::pair<const payload_entry*, sw::detail::unique_fd>> directories;
    std::unique_ptr<extracted_file> file;
    payload.replay([&](std::size_t index, const payload_entry& entry) -> payload_file::sink {
        if (file) {
            file->finish(umask_bits);
            file.reset();
        }
        const auto& parts = targets[index];
        const bool regular = sw::detail::is_regular_type(entry.type);
        if (!regular && entry.type != '5') {
            std::cerr << program_name() << ": not extracted: '" << quote_name(entry.name)
                      << "' is no file or directory, and the runner unpacks none of it\n";
            return {};
        }
        if (parts.empty()) return {};
        const std::size_t directory_parts = regular ? parts.size() - 1 : parts.size();
        sw::detail::unique_fd current;
        for (std::size_t j = 0; j < directory_parts; ++j) {
            current = open_directory(current ? current.get() : root.get(), parts[j],
                                     quote_name(joined_path(directory, parts, j + 1)));
        }
        sw::detail::unique_fd where(::dup(current ? current.get() : root.get()));
        if (!regular) {
            directories.emplace_back(&entry, std::move(where));
            return {};
        }
        file = std::make_unique<extracted_file>(
            entry, std::move(where), parts.back(),
            quote_name(joined_path(directory, parts, parts.size())));
        return [&file](const char* data, std::size_t length) { file->write(data, length); };
    });
    if (file) file->finish(umask_bits);
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        const auto& entry = *it->first;
        const auto mtime =
            static_cast<time_t>(number(entry.header.mtime, sizeof entry.header.mtime));
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (!it->second || ::fchmod(it->second.get(), extracted_mode(entry, umask_bits)) != 0 ||
            ::futimens(it->second.get(), times) != 0) {
            throw failure("cannot set the mode of '" + quote_name(entry.name) + "' in '" +
                          quote_name(directory) + "': " + error_text(errno));
        }
    }
}

}  // namespace pack

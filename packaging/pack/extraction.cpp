#include "packaging/pack/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "packaging/pack/entry_fields.h"
#include "packaging/pack/pack.h"
#include "sw/file_access.h"

namespace pack {
namespace {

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
    return static_cast<mode_t>(field_number(entry.header.mode, sizeof entry.header.mode)) & 0777 &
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
            static_cast<time_t>(field_number(entry_.header.mtime, sizeof entry_.header.mtime));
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

void extract_entries(const payload_file& payload, const std::string& directory) {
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
            static_cast<time_t>(field_number(entry.header.mtime, sizeof entry.header.mtime));
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (!it->second || ::fchmod(it->second.get(), extracted_mode(entry, umask_bits)) != 0 ||
            ::futimens(it->second.get(), times) != 0) {
            throw failure("cannot set the mode of '" + quote_name(entry.name) + "' in '" +
                          quote_name(directory) + "': " + error_text(errno));
        }
    }
}

}  // namespace pack

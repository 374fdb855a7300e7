// Fuzz target: the input is a whole runner file. The reader finds ".blobres" in it, walks the
// archive, and every indexed member that has a name is extracted into a private directory; each
// extracted file must hold exactly the member's bytes of the input, and no temporary file may
// stay behind.
//
// The image is a real file next to the extracted ones, so that the copy takes the same in-kernel
// path as in the runner. Destinations are named by the fuzz target, never after the keys: a key
// is untrusted and may point anywhere.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tests/support/files.h"

namespace {

// Made on the first input and kept for the process; emptied after every input.
struct workspace {
    test_support::TempDir root;
    std::string image = (root.path() / "image").string();
    std::filesystem::path out = root.path() / "out";

    workspace() { std::filesystem::create_directory(out); }

    void write_image(std::string_view bytes) const {
        const sw::detail::unique_fd fd(
            ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        fuzz::require(static_cast<bool>(fd), "the image file can be written");
        fuzz::require(sw::detail::write_all(fd.get(), bytes.data(), bytes.size()),
                      "the image file takes the input");
    }

    std::size_t entries_in_out() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(out),
                                                      std::filesystem::directory_iterator()));
    }

    void empty_out() const {
        for (const auto& entry : std::filesystem::directory_iterator(out)) {
            std::filesystem::remove_all(entry.path());
        }
    }
};

std::string read_whole(const std::string& path) {
    const sw::detail::unique_fd fd(sw::detail::open_for_reading(path));
    fuzz::require(static_cast<bool>(fd), "an extracted file can be opened");
    const auto size = sw::detail::file_size(fd.get());
    fuzz::require(size.has_value(), "an extracted file has a size");
    std::string bytes(*size, '\0');
    fuzz::require(sw::detail::read_exact(fd.get(), 0, bytes.data(), bytes.size()),
                  "an extracted file can be read");
    return bytes;
}

// Reads `input` as a runner file, extracts its members and checks them.
void check_image(const workspace& work, std::string_view input) {
    work.write_image(input);
    const fuzz::reader payload(work.image);
    fuzz::check_index(payload, input.size());

    std::size_t extracted = 0;
    for (const auto& [key, member] : payload.blobs()) {
        // A member without a name has nothing to be unpacked under.
        if (key.empty()) {
            fuzz::require(!payload.extract(key, (work.out / "unnamed").string()),
                          "a member with an empty key is not extracted");
            continue;
        }
        const std::string destination = (work.out / std::to_string(extracted++)).string();
        fuzz::require(payload.extract(key, destination), "every named member can be extracted");
        fuzz::require(read_whole(destination) == input.substr(member.data_offset(), member.size()),
                      "an extracted file holds the member's bytes");
    }
    fuzz::require(work.entries_in_out() == extracted, "extraction leaves no temporary file");
    work.empty_out();
}

}  // namespace

// The bytes as they are, then, when they have a ".blobres" section, with every header's checksum
// in it made right.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const workspace work;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_image(work, input);

    unsigned long section_offset = 0;
    unsigned long section_size = 0;
    if (fuzz::reader::resource_section(work.image, &section_offset, &section_size, nullptr) != 0) {
        return 0;
    }
    const std::string repaired =
        fuzz::with_repaired_checksums(std::string(input), section_offset, section_size);
    if (repaired != input) check_image(work, repaired);
    return 0;
}

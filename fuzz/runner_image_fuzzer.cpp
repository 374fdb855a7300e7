// Fuzz target: the input is a whole runner file. The reader finds ".blobres" in it, checks its
// digest when it has a digest section, walks the archive, and every indexed member that has a
// name is extracted into a private directory; each extracted file must hold exactly the member's
// bytes of the input, and no temporary file may stay behind. A compressed payload is unpacked in
// its one pass instead: either every member comes out as zstd's one-shot decoder and the archive
// walk over its output say, or nothing at all is left.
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
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sw/byte_source.h"
#include "sw/elf_section.h"
#include "sw/tar_archive.h"
#include "tests/support/files.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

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

// The most content that a compressed payload may hold to be unpacked here: a few bytes of frame
// can stand for gigabytes of content.
constexpr std::uint64_t MAX_CONTENT = std::uint64_t{64} << 20;

// Unpacks the compressed payload of `payload` and checks the outcome against zstd's one-shot
// decoder and the walk over its output.
void check_unpack(const workspace& work, const fuzz::reader& payload, std::string_view input) {
    const std::string_view frame = input.substr(payload.section_offset(), payload.section_size());
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN ||
        declared > MAX_CONTENT) {
        return;
    }
    std::size_t next = 0;
    std::map<std::string, std::string> names;
    const sw::detail::unique_fd out(::open(work.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto result = payload.unpack(out.get(), [&](const std::string& key) {
        auto& name = names[key];
        if (name.empty()) name = std::to_string(next++);
        return sw::member_target{sw::member_target::action::write, name, 0600};
    });
    if (result.result != sw::unpack_result::outcome::done) {
        fuzz::require(work.entries_in_out() == 0, "a failed unpacking leaves no file");
        fuzz::require(result.files.empty(), "a failed unpacking hands back no file");
        return;
    }
    std::string content(declared, '\0');
    const std::size_t decoded =
        ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size());
    fuzz::require(!ZSTD_isError(decoded) && decoded == declared,
                  "zstd's one-shot decoder reads what was unpacked");
    const auto index =
        sw::detail::index_archive(sw::detail::buffer_source(content), 0, content.size());
    fuzz::require(!index.damage, "the walk over the decoded content finds no damage");
    std::map<std::string, std::string_view> last;
    for (const auto& member : index.members) {
        last[member.key] = std::string_view(content).substr(member.data_offset, member.size);
    }
    fuzz::require(result.files.size() == last.size(), "every key was unpacked");
    for (const auto& [key, file] : result.files) {
        fuzz::require(last.count(key) == 1, "an unpacked key is a member's");
        fuzz::require(read_whole((work.out / file.name).string()) == last.at(key),
                      "an unpacked file holds the member's bytes");
    }
    fuzz::require(work.entries_in_out() == result.files.size(),
                  "unpacking leaves no temporary file");
    work.empty_out();
}

// Reads `input` as a runner file, extracts its members and checks them.
void check_image(const workspace& work, std::string_view input) {
    work.write_image(input);
    const fuzz::reader payload(work.image);
    fuzz::check_index(payload, input.size());
    if (payload.valid() && payload.streamed()) check_unpack(work, payload, input);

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
    const std::string digest_repaired = fuzz::with_repaired_digest(std::string(input));
    if (digest_repaired != input) check_image(work, digest_repaired);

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

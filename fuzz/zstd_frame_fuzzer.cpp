// Fuzz target: the input is the stored bytes of a compressed payload, one zstd frame. The
// runner's streaming decoder must accept exactly the frames that zstd's one-shot decoder reads
// whole and that carry their content size and checksum, with nothing after them, and hand the
// archive walk the same bytes in the same order: the walk over the stream and the walk over the
// one-shot output find the same entries and the same damage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sw/payload_digest.h"
#include "sw/tar_archive.h"
#include "sw/zstd_frame.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

// A few bytes of frame can stand for gigabytes of content.
constexpr std::uint64_t MAX_CONTENT = std::uint64_t{64} << 20;

struct walked_entry {
    char type;
    std::string name;
    std::uint64_t size;
    std::uint64_t data_offset;
    bool operator==(const walked_entry&) const = default;
};

struct walk {
    std::vector<walked_entry> entries;
    std::optional<sw::detail::archive_damage> damage;
};

walk walk_over(const sw::detail::byte_source& source, std::uint64_t size) {
    walk result;
    result.damage = sw::detail::walk_archive(
        source, 0, size, [&result](const sw::detail::archive_entry& entry) {
            result.entries.push_back({entry.type, entry.name, entry.size, entry.data_offset});
        });
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 ||
        header.frameType != ZSTD_frame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        fuzz::require(!sw::detail::decode_frame(frame, nullptr).empty(),
                      "a frame without a readable header and content size is refused");
        return 0;
    }
    if (header.frameContentSize > MAX_CONTENT) return 0;
    std::string streamed;
    const std::string fault = sw::detail::decode_frame(frame, &streamed);

    std::string content(header.frameContentSize, '\0');
    ZSTD_DCtx* const context = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, sw::MAX_WINDOW_LOG);
    const std::size_t decoded =
        ZSTD_decompressDCtx(context, content.data(), content.size(), frame.data(), frame.size());
    ZSTD_freeDCtx(context);
    const bool one_shot_whole =
        !ZSTD_isError(decoded) && decoded == content.size() &&
        ZSTD_findFrameCompressedSize(frame.data(), frame.size()) == frame.size() &&
        header.checksumFlag && header.windowSize <= (std::uint64_t{1} << sw::MAX_WINDOW_LOG);
    if (fault.empty()) {
        fuzz::require(one_shot_whole, "a frame streamed whole is whole to the one-shot decoder");
        fuzz::require(streamed == content, "both decoders give the same content");
    } else {
        fuzz::require(!one_shot_whole, "a frame that the one-shot decoder reads whole streams");
        return 0;
    }

    // The walk over the stream, which reads forward only, sees what the walk over the content
    // sees.
    const sw::detail::buffer_source stored(frame);
    sw::detail::zstd_frame_source source(stored, 0, frame.size());
    const walk over_stream = walk_over(source, content.size());
    const walk over_content = walk_over(sw::detail::buffer_source(content), content.size());
    fuzz::require(over_stream.entries == over_content.entries, "both walks find the same entries");
    fuzz::require(over_stream.damage.has_value() == over_content.damage.has_value(),
                  "both walks find damage alike");
    if (over_stream.damage) {
        fuzz::require(over_stream.damage->offset == over_content.damage->offset &&
                          over_stream.damage->what == over_content.damage->what,
                      "both walks find the same damage");
    } else {
        fuzz::require(source.finish(), "a whole frame ends whole after the walk");
    }
    return 0;
}

#pragma once

// The compressed payload read as it is decompressed: a byte source over the content of one zstd
// frame, for the archive walk, which reads forward only. The frame is decoded in one pass with
// bounded buffers; bytes that a read passes over can be routed to a sink (a member's file) on the
// way, so no member is ever held in memory whole. The frame must carry its content size and
// checksum and need a window of at most 2^MAX_WINDOW_LOG bytes; it counts as whole only once it
// has ended with a good checksum, exactly its content size and nothing after it (`finish`).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sw/byte_source.h"

namespace sw::detail {

class zstd_frame_source final : public byte_source {
  public:
    // Receives routed bytes; false stops the decoding (a write failed).
    using sink = std::function<bool(const char* data, std::size_t length)>;

    // The frame that fills the bytes [offset, offset + size) of `stored`, which must outlive the
    // source. Reads its header at once; `fault` then tells whether it can be decoded.
    zstd_frame_source(const byte_source& stored, std::uint64_t offset, std::uint64_t size);
    ~zstd_frame_source() override;
    zstd_frame_source(const zstd_frame_source&) = delete;
    zstd_frame_source& operator=(const zstd_frame_source&) = delete;

    // Reads the content at `offset`, which must not lie before the end of the previous read;
    // the bytes in between are decoded and routed. False on damage (see `fault`), at the end of
    // the content or when a sink failed.
    bool read(std::uint64_t offset, void* buffer, std::size_t length) const override;
    // The content size that the frame header gives.
    std::optional<std::uint64_t> size() const override { return content_size_; }

    // Hands the content bytes [offset, offset + length) to `to` as they are decoded; replaces an
    // earlier route.
    void route(std::uint64_t offset, std::uint64_t length, sink to);

    // Decodes the rest of the frame (routing it) and checks its end. False on damage or when a
    // sink failed.
    bool finish();

    // Why the frame is damaged, or empty while it is not.
    const std::string& fault() const { return fault_; }
    bool sink_failed() const { return sink_failed_; }

  private:
    bool fail(std::string why) const;
    // Decodes more content into the output buffer; false at the end of the frame or on failure.
    bool decode_more() const;
    // Moves `length` content bytes forward, copying them to `to` when given and routing them.
    bool consume(std::uint64_t length, char* to) const;

    const byte_source& stored_;
    mutable std::uint64_t input_offset_;
    std::uint64_t input_end_;
    std::optional<std::uint64_t> content_size_;
    struct decoder;
    std::unique_ptr<decoder> decoder_;

    mutable std::vector<char> input_;
    mutable std::size_t input_begin_ = 0;
    mutable std::size_t input_fill_ = 0;
    mutable std::vector<char> output_;
    mutable std::size_t output_begin_ = 0;
    mutable std::size_t output_fill_ = 0;
    // The content offset of output_[output_begin_].
    mutable std::uint64_t position_ = 0;
    mutable std::uint64_t decoded_ = 0;
    mutable bool frame_ended_ = false;
    mutable std::string fault_;
    mutable bool sink_failed_ = false;

    std::uint64_t route_begin_ = 0;
    std::uint64_t route_end_ = 0;
    sink route_sink_;
};

// The content bytes [offset, offset + size) of a zstd frame, read at any offset, for a reader that
// seeks (the ELF reader on a packed installer) where nothing may be written to disk. The frame is
// decoded forward into windows of WINDOW_SIZE bytes, of which the last used WINDOWS are kept; a
// read before the decoder's position that no kept window holds decodes the frame again from its
// start. A crafted file could make a reader jump back and forth without end, so after MAX_DECODES
// decodings from the start every further read that needs one fails.
class zstd_range_source final : public byte_source {
  public:
    static constexpr std::size_t WINDOW_SIZE = std::size_t{1} << 20;
    static constexpr std::size_t WINDOWS = 8;
    static constexpr int MAX_DECODES = 16;

    // The frame that fills the bytes [frame_offset, frame_offset + frame_size) of `stored`, which
    // must outlive the source.
    zstd_range_source(const byte_source& stored, std::uint64_t frame_offset,
                      std::uint64_t frame_size, std::uint64_t offset, std::uint64_t size);
    ~zstd_range_source() override;

    bool read(std::uint64_t offset, void* buffer, std::size_t length) const override;
    std::optional<std::uint64_t> size() const override { return size_; }

  private:
    struct window {
        std::uint64_t begin;
        std::vector<char> bytes;
        std::uint64_t last_use;
    };
    // The window that holds `offset`, decoded when no kept window does; null when it cannot be.
    const window* window_at(std::uint64_t offset) const;

    const byte_source& stored_;
    std::uint64_t frame_offset_;
    std::uint64_t frame_size_;
    std::uint64_t offset_;
    std::uint64_t size_;
    mutable std::unique_ptr<zstd_frame_source> frame_;
    // The content offset up to which `frame_` has decoded.
    mutable std::uint64_t frame_position_ = 0;
    mutable int decodes_ = 0;
    mutable std::vector<window> windows_;
    mutable std::uint64_t reads_ = 0;
};

// Checks a whole zstd frame in memory as the runner would decode it; the fault or an empty text,
// and the content in `content` when it is not null.
std::string decode_frame(std::string_view frame, std::string* content);

}  // namespace sw::detail

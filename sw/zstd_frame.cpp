/*
 * Decodes one zstd frame forward through fixed-size input and output buffers. The constructor
 * checks the frame header. decode_more refills the input from the byte source and decompresses at
 * most one output buffer. consume walks through that output, copying it to the caller and handing
 * the routed part to the sink. finish drains the rest and checks how the frame ends.
 * zstd_range_source keeps recently used 1 MiB windows over a frame source and restarts it for
 * reads that go backward. decode_frame runs the same checks on a frame held in memory.
 */
#include "sw/zstd_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sw/payload_digest.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

namespace sw::detail {

// The context can be null when creation fails; the constructor checks for that before any use.
struct zstd_frame_source::decoder {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~decoder() { ZSTD_freeDCtx(context); }
};

zstd_frame_source::zstd_frame_source(const byte_source& stored, std::uint64_t offset,
                                     std::uint64_t size)
    : stored_(stored), input_offset_(offset), input_end_(offset) {
    const auto stored_size = stored.size();
    // Fails when the stored size is unknown or the range does not fit within it.
    const auto end = stored_size ? checked_end(offset, size, *stored_size) : std::nullopt;
    if (!end) {
        fail("frame cut short by the file");
        return;
    }
    input_end_ = *end;
    unsigned char header_bytes[ZSTD_FRAMEHEADERSIZE_MAX];
    const auto header_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof header_bytes));
    if (!stored.read(offset, header_bytes, header_size)) {
        fail("frame unreadable");
        return;
    }
    // The header is filled in only when the call returns 0.
    ZSTD_frameHeader header{};
    // Returns 0 for a complete header, a positive count when the bytes given are too few, or an
    // error code.
    const std::size_t result = ZSTD_getFrameHeader(&header, header_bytes, header_size);
    if (ZSTD_isError(result)) {
        fail("not a zstd frame");
        return;
    }
    if (result != 0) {
        fail("frame cut short");
        return;
    }
    // Skippable frames are rejected.
    if (header.frameType != ZSTD_frame) {
        fail("not a zstd frame");
        return;
    }
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
        fail("frame without content size");
        return;
    }
    if (!header.checksumFlag) {
        fail("frame without checksum");
        return;
    }
    if (header.windowSize > (std::uint64_t{1} << MAX_WINDOW_LOG)) {
        fail("frame window larger than 8 MiB");
        return;
    }
    decoder_ = std::make_unique<decoder>();
    if (decoder_->context == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder_->context, ZSTD_d_windowLogMax,
                                            static_cast<int>(MAX_WINDOW_LOG)))) {
        fail("decoder unavailable");
        return;
    }
    // Set only after every check passes, so size() stays empty on a frame that failed.
    content_size_ = header.frameContentSize;
    input_.resize(ZSTD_DStreamInSize());
    output_.resize(ZSTD_DStreamOutSize());
}

zstd_frame_source::~zstd_frame_source() = default;

// Only the first fault is kept. It always returns false, so callers can write `return fail(...)`.
bool zstd_frame_source::fail(std::string why) const {
    if (fault_.empty()) fault_ = std::move(why);
    return false;
}

bool zstd_frame_source::decode_more() const {
    if (!fault_.empty() || sink_failed_ || frame_ended_) return false;
    // The output buffer is reused, so callers call this only after they have consumed all earlier
    // output.
    output_begin_ = output_fill_ = 0;
    while (true) {
        // The input is refilled only once it is used up and more of the range remains.
        if (input_begin_ == input_fill_ && input_offset_ < input_end_) {
            const auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(input_.size(), input_end_ - input_offset_));
            if (!stored_.read(input_offset_, input_.data(), length)) {
                return fail("frame unreadable");
            }
            input_offset_ += length;
            input_begin_ = 0;
            input_fill_ = length;
        }
        ZSTD_inBuffer in{input_.data(), input_fill_, input_begin_};
        ZSTD_outBuffer out{output_.data(), output_.size(), 0};
        const std::size_t result = ZSTD_decompressStream(decoder_->context, &out, &in);
        if (ZSTD_isError(result)) return fail(std::string("zstd: ") + ZSTD_getErrorName(result));
        input_begin_ = in.pos;
        // A result of 0 means the frame is fully decoded and flushed.
        if (result == 0) frame_ended_ = true;
        decoded_ += out.pos;
        // With a header size of 100, decoding a 101st byte fails here, before the extra byte
        // reaches a reader or a sink.
        if (decoded_ > *content_size_) return fail("more content than the frame header says");
        // A pass can take input and give no output (for example header or checksum bytes); the
        // loop then goes on.
        if (out.pos > 0) {
            output_fill_ = out.pos;
            return true;
        }
        if (frame_ended_) return false;
        // No output, no input left and the frame not ended: the frame is truncated.
        if (input_begin_ == input_fill_ && input_offset_ == input_end_) {
            return fail("frame cut short");
        }
    }
}

bool zstd_frame_source::consume(std::uint64_t length, char* to) const {
    while (length > 0) {
        if (output_begin_ == output_fill_ && !decode_more()) return false;
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, output_fill_ - output_begin_));
        const char* const data = output_.data() + output_begin_;
        if (to != nullptr) {
            std::memcpy(to, data, piece);
            to += piece;
        }
        // The part of the piece that lies in the route.
        const std::uint64_t begin = std::max(position_, route_begin_);
        const std::uint64_t end = std::min(position_ + piece, route_end_);
        if (begin < end && !route_sink_(data + (begin - position_), end - begin)) {
            // Once set, decode_more refuses all further work.
            sink_failed_ = true;
            return false;
        }
        output_begin_ += piece;
        position_ += piece;
        length -= piece;
    }
    return true;
}

bool zstd_frame_source::read(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (!decoder_ || offset < position_) return false;
    // The gap is consumed without a target, so its bytes are still routed.
    return consume(offset - position_, nullptr) && consume(length, static_cast<char*>(buffer));
}

void zstd_frame_source::route(std::uint64_t offset, std::uint64_t length, sink to) {
    route_begin_ = offset;
    // An end that cannot be computed is taken as UINT64_MAX.
    route_end_ = checked_end(offset, length, UINT64_MAX).value_or(UINT64_MAX);
    route_sink_ = std::move(to);
}

bool zstd_frame_source::finish() {
    if (!decoder_) return false;
    // Consumes the buffered output and decodes more, in turns, until one of them fails; the loop
    // body is empty.
    while (consume(output_fill_ - output_begin_, nullptr) && decode_more()) {
    }
    if (!fault_.empty() || sink_failed_) return false;
    if (!frame_ended_) return fail("frame cut short");
    if (decoded_ != *content_size_) return fail("content size differs from the frame header");
    // Input left in the buffer or in the range after the frame ended is damage.
    if (input_begin_ != input_fill_ || input_offset_ != input_end_) {
        return fail("trailing bytes after the frame");
    }
    return true;
}

zstd_range_source::zstd_range_source(const byte_source& stored, std::uint64_t frame_offset,
                                     std::uint64_t frame_size, std::uint64_t offset,
                                     std::uint64_t size)
    : stored_(stored),
      frame_offset_(frame_offset),
      frame_size_(frame_size),
      offset_(offset),
      size_(size) {}

zstd_range_source::~zstd_range_source() = default;

const zstd_range_source::window* zstd_range_source::window_at(std::uint64_t offset) const {
    // reads_ serves as a use clock for choosing the least recently used window.
    ++reads_;
    for (auto& kept : windows_) {
        if (offset >= kept.begin && offset - kept.begin < kept.bytes.size()) {
            kept.last_use = reads_;
            return &kept;
        }
    }
    // Windows are aligned to WINDOW_SIZE: offset 3,000,000 falls in the window that begins at
    // 2,097,152.
    const std::uint64_t begin = offset - offset % WINDOW_SIZE;
    const auto content_begin = checked_end(offset_, begin, UINT64_MAX);
    if (!content_begin) return nullptr;
    // A restart is needed when there is no frame yet or the window lies before the decoder's
    // position; each restart counts toward MAX_DECODES.
    if (!frame_ || *content_begin < frame_position_) {
        if (decodes_ == MAX_DECODES) return nullptr;
        ++decodes_;
        frame_ = std::make_unique<zstd_frame_source>(stored_, frame_offset_, frame_size_);
        frame_position_ = 0;
    }
    std::vector<char> bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW_SIZE, size_ - begin)));
    // The frame source decodes and drops the gap from frame_position_ up to the window.
    if (!frame_->read(*content_begin, bytes.data(), bytes.size())) return nullptr;
    frame_position_ = *content_begin + bytes.size();
    if (windows_.size() == WINDOWS) {
        windows_.erase(
            std::min_element(windows_.begin(), windows_.end(),
                             [](const auto& a, const auto& b) { return a.last_use < b.last_use; }));
    }
    // push_back can move the windows, so a returned pointer holds only until the next call.
    windows_.push_back({begin, std::move(bytes), reads_});
    return &windows_.back();
}

bool zstd_range_source::read(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (!checked_end(offset, length, size_)) return false;
    auto* to = static_cast<char*>(buffer);
    while (length > 0) {
        const window* const kept = window_at(offset);
        if (kept == nullptr) return false;
        // A read that crosses window boundaries takes one piece per window.
        const std::size_t skip = static_cast<std::size_t>(offset - kept->begin);
        const std::size_t piece = std::min(length, kept->bytes.size() - skip);
        std::memcpy(to, kept->bytes.data() + skip, piece);
        to += piece;
        offset += piece;
        length -= piece;
    }
    return true;
}

std::string decode_frame(std::string_view frame, std::string* content) {
    const buffer_source stored(frame);
    zstd_frame_source source(stored, 0, frame.size());
    if (content != nullptr) {
        content->clear();
        // Routes all content into the string. The result of finish is not used, since fault()
        // already says whether the frame was whole.
        source.route(0, UINT64_MAX, [content](const char* data, std::size_t length) {
            content->append(data, length);
            return true;
        });
    }
    source.finish();
    return source.fault();
}

}  // namespace sw::detail

/*
 * Turns the archive's bytes into the bytes of the payload section as they are written. Each write
 * or copy goes either straight to the output file or through one zstd streaming context, and every
 * byte that lands in the output, compressed or not, is fed to the digest state. The constructor
 * fixes the form, the level and the pledged archive size, and records where the section starts.
 * write, copy and pad_to_end may then be mixed freely, and finish must come last: it ends the
 * frame, then turns the byte counter and the output offset into the record's sizes and digest.
 */
#include "sw/payload_encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "sw/byte_source.h"
#include "sw/write_error.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

namespace sw {

// Example: an archive of exactly 16 MiB (16 << 20 bytes) takes LARGE_ARCHIVE_LEVEL, 3; one byte
// less takes DEFAULT_LEVEL, 19.
int default_level(std::uint64_t archive_size) {
    return archive_size >= LARGE_ARCHIVE_SIZE ? LARGE_ARCHIVE_LEVEL : DEFAULT_LEVEL;
}

// Owns the zstd context and a fixed 1 MiB output buffer, which each compress round fills and then
// empties into the file; the destructor frees the context.
struct payload_encoder::compressor {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::string output = std::string(std::size_t{1} << 20, '\0');
    ~compressor() { ZSTD_freeCCtx(context); }

    // Turns any zstd error code into a write_error that carries zstd's own name for the error.
    void check(std::size_t result) const {
        if (ZSTD_isError(result))
            throw write_error(std::string("zstd: ") + ZSTD_getErrorName(result));
    }
};

// The level is kept only for the compressed form, so a stored record always holds level 0.
payload_encoder::payload_encoder(output_file& output, payload_form form, int level,
                                 std::uint64_t archive_size)
    : output_(output),
      form_(form),
      level_(form == payload_form::compressed ? level : 0),
      archive_size_(archive_size),
      start_(output.offset()) {
    // Stored and plain forms leave compressor_ null, and that is how write, copy and finish tell
    // the forms apart.
    if (form_ != payload_form::compressed) return;
    compressor_ = std::make_unique<compressor>();
    if (compressor_->context == nullptr) throw write_error("zstd: cannot make a compressor");
    ZSTD_CCtx* const context = compressor_->context;
    const auto set = [this, context](ZSTD_cParameter parameter, int value) {
        compressor_->check(ZSTD_CCtx_setParameter(context, parameter, value));
    };
    set(ZSTD_c_compressionLevel, level_);
    set(ZSTD_c_checksumFlag, 1);
    set(ZSTD_c_contentSizeFlag, 1);
    // The window that the level would take for this size, held to what the runner's decoder
    // accepts.
    const auto parameters = ZSTD_getCParams(level_, archive_size_, 0);
    set(ZSTD_c_windowLog, static_cast<int>(std::min(parameters.windowLog, MAX_WINDOW_LOG)));
    // Worker threads on every core. With one worker or more the frame is the same whatever
    // their number, so the output does not depend on the machine that packs.
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    set(ZSTD_c_nbWorkers, static_cast<int>(std::clamp(cores, 1L, 64L)));
    // The pledged size becomes the frame header's content size, and zstd fails the frame if the
    // bytes given do not add up to it; pad_to_end exists to bring the count up to it.
    compressor_->check(ZSTD_CCtx_setPledgedSrcSize(context, archive_size_));
}

payload_encoder::~payload_encoder() = default;

// Feeds `bytes` to the stream and writes out and digests whatever each round produced. With `last`
// set it repeats ZSTD_e_end until zstd reports nothing left to flush. Otherwise it stops once all
// input is consumed, so some bytes may still wait inside the context.
void payload_encoder::compress(std::string_view bytes, bool last) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (true) {
        ZSTD_outBuffer out{compressor_->output.data(), compressor_->output.size(), 0};
        const std::size_t left = ZSTD_compressStream2(compressor_->context, &out, &in,
                                                      last ? ZSTD_e_end : ZSTD_e_continue);
        compressor_->check(left);
        const std::string_view produced(compressor_->output.data(), out.pos);
        output_.write(produced);
        digest_.update(produced.data(), produced.size());
        // A full output buffer leaves input or flushing behind, so the loop empties the buffer and
        // calls again.
        if (last ? left == 0 : in.pos == in.size) return;
    }
}

// written_ counts the archive bytes given, before compression, and becomes the record's unpacked
// size.
void payload_encoder::write(std::string_view bytes) {
    written_ += bytes.size();
    if (compressor_) {
        compress(bytes, false);
    } else {
        output_.write(bytes);
        digest_.update(bytes.data(), bytes.size());
    }
}

// The stored path returns false when output_file::copy reports that the source ended, and written_
// is then left unchanged.
bool payload_encoder::copy(int source_fd, std::uint64_t source_offset, std::uint64_t length) {
    constexpr std::uint64_t CHUNK = std::uint64_t{1} << 20;
    if (!compressor_) {
        // Copied in the kernel where it can be, then digested as it lies in the output.
        const std::uint64_t start = output_.offset();
        if (!output_.copy(source_fd, source_offset, length)) return false;
        const detail::file_source written(output_.fd());
        std::string buffer(static_cast<std::size_t>(std::min(length, CHUNK)), '\0');
        for (std::uint64_t done = 0; done < length;) {
            const auto piece = static_cast<std::size_t>(std::min(length - done, CHUNK));
            // A short read-back of bytes that were just written is reported as an I/O error.
            if (!written.read(start + done, buffer.data(), piece)) {
                throw std::system_error(EIO, std::generic_category());
            }
            digest_.update(buffer.data(), piece);
            done += piece;
        }
        written_ += length;
        return true;
    }
    // Compressed form: pieces of at most 1 MiB are read with pread, which is retried on EINTR, and
    // each piece goes through write so that it is counted and compressed.
    std::string buffer(static_cast<std::size_t>(std::min(length, CHUNK)), '\0');
    while (length > 0) {
        const auto piece = static_cast<std::size_t>(std::min(length, CHUNK));
        ssize_t got;
        do {
            got = ::pread(source_fd, buffer.data(), piece, static_cast<off_t>(source_offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw std::system_error(errno, std::generic_category());
        // The source ended before `length`: pieces already passed through write stay in the stream
        // and in written_.
        if (got == 0) return false;
        write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        source_offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Does nothing once written_ reaches archive_size_. Example: with 150000 due and 20000 written, it
// adds 65536 and then 64464 zero bytes.
void payload_encoder::pad_to_end() {
    static const std::string zeros(64 * 1024, '\0');
    while (written_ < archive_size_) {
        write(std::string_view(zeros).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    archive_size_ - written_, zeros.size()))));
    }
}

digest_record payload_encoder::finish() {
    // Ending the frame flushes what the context still holds, so those bytes are written and
    // digested before the sizes and the digest are read.
    if (compressor_) compress({}, true);
    digest_record record{};
    std::memcpy(record.magic, DIGEST_MAGIC, sizeof record.magic);
    // Flags stay 0 here; stored_record picks the version from the flags when the record is stored.
    record.version = DIGEST_RECORD_VERSION;
    record.form = static_cast<std::uint8_t>(form_);
    record.codec =
        static_cast<std::uint8_t>(compressor_ ? payload_codec::zstd : payload_codec::none);
    record.level = level_;
    // Measured from the output offset, so for the compressed form this counts compressed bytes,
    // while for the stored form it equals written_.
    record.stored_size = output_.offset() - start_;
    record.unpacked_size = written_;
    const payload_digest digest = digest_.final();
    std::memcpy(record.digest, digest.data(), digest.size());
    return record;
}

}  // namespace sw

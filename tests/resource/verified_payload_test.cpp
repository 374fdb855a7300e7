// Verified payloads: the digest section's record, the decoding of a compressed payload as the
// archive walk reads it, and the one-pass unpacking that writes nothing of a damaged payload.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/elf_section.h"
#include "sw/payload_digest.h"
#include "sw/resource_section.h"
#include "sw/zstd_frame.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

using namespace payload_fixture;

// `content` as one frame with the given content size and checksum flags and window log.
std::string compress(const std::string& content, bool content_size = true, bool checksum = true,
                     int window_log = 0) {
    // A fresh context per call, freed before the error check so that a failure does not leak it.
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    // A window log of 0 leaves the choice to the library.
    if (window_log != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    // ZSTD_compressBound is the most that one frame of this content can take, so a single
    // ZSTD_compress2 call finishes the whole frame.
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    frame.resize(size);
    return frame;
}

// Builds a record that matches `stored`: a compressed payload names zstd at level 19, and a stored
// one names no codec and level 0. Both carry the stored bytes' size and digest. The record is
// value-initialised, so any field not set here, the flags among them, is zero.
sw::digest_record record_for(sw::payload_form form, const std::string& stored,
                             std::uint64_t unpacked_size) {
    sw::digest_record record{};
    std::memcpy(record.magic, sw::DIGEST_MAGIC, sizeof record.magic);
    record.version = sw::DIGEST_RECORD_VERSION;
    record.form = static_cast<std::uint8_t>(form);
    const bool compressed = form == sw::payload_form::compressed;
    record.codec =
        static_cast<std::uint8_t>(compressed ? sw::payload_codec::zstd : sw::payload_codec::none);
    record.level = compressed ? 19 : 0;
    record.stored_size = stored.size();
    record.unpacked_size = unpacked_size;
    // The digest covers exactly the bytes that go into the payload section.
    const auto digest = sw::digest_of(stored);
    std::memcpy(record.digest, digest.data(), digest.size());
    return record;
}

// The record as pack stores it: version 1 without flags, version 2 with them.
std::string bytes_of(const sw::digest_record& record) {
    return sw::stored_record(record);
}

// Each row changes one version-1 record and checks the fault that parsing reports. The rows' field
// calls write the version at byte 8 (2 bytes), the form at 10, the codec at 11, the level at 12 (4
// bytes), and the stored and unpacked sizes at 16 and 24 (8 bytes each).
TEST(DigestRecord, IsReadOnlyWhenEveryFieldFits) {
    const std::string stored = pattern_bytes(3000);
    const std::string frame = compress(stored);
    struct row {
        const char* name;
        std::function<void(std::string&)> change;
        // The payload section's size less the frame's.
        int size_change;
        sw::digest_fault fault;
    };
    // Returns a change that writes the first `width` bytes of `value`, in host order, at `offset`.
    // On a little-endian host these are its low bytes, so 0xFFFFFFFF in 4 bytes is the level -1.
    const auto field = [](std::size_t offset, std::uint64_t value, std::size_t width) {
        return [=](std::string& bytes) { std::memcpy(bytes.data() + offset, &value, width); };
    };
    const auto same = [](std::string&) {};
    // Level 19 from record_for passes, while 0, 23 and -1 fail. The stored size is checked against
    // the payload section's size, so a section one byte shorter than the frame fails, and so does
    // the field set to 3001.
    const std::vector<row> rows = {
        {"sound", same, 0, sw::digest_fault::none},
        {"one byte short", [](std::string& b) { b.pop_back(); }, 0, sw::digest_fault::size},
        {"one byte over", [](std::string& b) { b += '\0'; }, 0, sw::digest_fault::size},
        {"other magic", [](std::string& b) { b[0] = 'X'; }, 0, sw::digest_fault::magic},
        {"version 2", field(8, 2, 2), 0, sw::digest_fault::version},
        {"version 0", field(8, 0, 2), 0, sw::digest_fault::version},
        {"form plain", field(10, 0, 1), 0, sw::digest_fault::form},
        {"form 3", field(10, 3, 1), 0, sw::digest_fault::form},
        {"compressed with no codec", field(11, 0, 1), 0, sw::digest_fault::form},
        {"codec 2", field(11, 2, 1), 0, sw::digest_fault::form},
        {"level 0", field(12, 0, 4), 0, sw::digest_fault::form},
        {"level 23", field(12, 23, 4), 0, sw::digest_fault::form},
        {"level -1", field(12, 0xFFFFFFFF, 4), 0, sw::digest_fault::form},
        {"stored size of another section", same, -1, sw::digest_fault::stored_size},
        {"stored size field changed", field(16, 3001, 8), 0, sw::digest_fault::stored_size},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bytes =
            bytes_of(record_for(sw::payload_form::compressed, frame, stored.size()));
        row.change(bytes);
        sw::digest_record record;
        // parse_digest_record takes the record's bytes, the payload section's size and the record
        // to fill.
        EXPECT_EQ(sw::parse_digest_record(bytes, frame.size() + row.size_change, record),
                  row.fault);
    }
    // Flags come with version 2 and its longer record; a flag this runner does not know is damage.
    const auto with_flags = [&](std::uint64_t flags) {
        sw::digest_record record = record_for(sw::payload_form::compressed, frame, stored.size());
        record.flags = flags;
        return bytes_of(record);
    };
    struct flags_row {
        const char* name;
        std::string bytes;
        sw::digest_fault fault;
        std::uint64_t flags;
    };
    // The version-2 length with its version field set back to 1. A length that does not fit the
    // version is a version fault.
    std::string long_version_1 = with_flags(sw::DIGEST_FLAG_KEEP_FILES);
    field(8, 1, 2)(long_version_1);
    const std::vector<flags_row> flags_rows = {
        {"keep files", with_flags(sw::DIGEST_FLAG_KEEP_FILES), sw::digest_fault::none,
         sw::DIGEST_FLAG_KEEP_FILES},
        {"unknown flag", with_flags(2), sw::digest_fault::flags, 2},
        {"version 1 with flags' size", long_version_1, sw::digest_fault::version, 1},
    };
    for (const auto& row : flags_rows) {
        SCOPED_TRACE(row.name);
        // All three rows have the size of the full struct, the version-2 length.
        EXPECT_EQ(row.bytes.size(), sizeof(sw::digest_record));
        sw::digest_record record;
        EXPECT_EQ(sw::parse_digest_record(row.bytes, frame.size(), record), row.fault);
        // Parsing fills the flags field in these rows, including the two that fail.
        EXPECT_EQ(record.flags, row.flags);
    }
    // With no flags, the record keeps the shorter version-1 size.
    EXPECT_EQ(bytes_of(record_for(sw::payload_form::compressed, frame, stored.size())).size(),
              sw::DIGEST_RECORD_V1_SIZE);

    // A stored payload: no codec, level 0, and unpacked exactly as stored.
    struct stored_row {
        const char* name;
        std::function<void(std::string&)> change;
        sw::digest_fault fault;
    };
    // A stored payload must name no codec and no level, and its unpacked size must equal its
    // stored size, so 3001 against 3000 stored bytes fails.
    const std::vector<stored_row> stored_rows = {
        {"sound", same, sw::digest_fault::none},
        {"with a level", field(12, 3, 4), sw::digest_fault::form},
        {"with the zstd codec", field(11, 1, 1), sw::digest_fault::form},
        {"unpacked size differs", field(24, 3001, 8), sw::digest_fault::unpacked_size},
    };
    for (const auto& row : stored_rows) {
        SCOPED_TRACE(std::string("stored: ") + row.name);
        std::string bytes = bytes_of(record_for(sw::payload_form::stored, stored, stored.size()));
        row.change(bytes);
        sw::digest_record record;
        // For a stored payload, the section's size is the size of the stored bytes themselves.
        EXPECT_EQ(sw::parse_digest_record(bytes, stored.size(), record), row.fault);
    }
}

TEST(DigestRecord, DigestIsXxh3Of128BitsInCanonicalOrder) {
    // The reference values of xxHash's own sanity test: XXH3_128bits of no bytes.
    EXPECT_EQ(sw::to_hex(sw::digest_of("")), "99aa06d3014798d86001c324468d497f");
    scratch_dir dir;
    const std::string bytes = pattern_bytes(100000);
    test_support::WriteFile(dir / "bytes", bytes);
    // The same digest as the xxhsum tool gives. -H2 selects the 128-bit XXH3, and the first 32 hex
    // digits of its output are compared.
    EXPECT_EQ(sw::to_hex(sw::digest_of(bytes)),
              run("xxhsum -H2 < " + QuoteForShell(dir / "bytes")).substr(0, 32));
    const sw::detail::buffer_source source(bytes);
    // digest_of_range hashes `length` bytes of a source from `offset`. 99000 + 1001 passes the
    // 100000-byte end by one, so it gives no digest.
    EXPECT_EQ(sw::digest_of_range(source, 1000, 5000), sw::digest_of(bytes.substr(1000, 5000)));
    EXPECT_FALSE(sw::digest_of_range(source, 99000, 1001));

    // From a file, which is mapped a few MiB at a time: across the windows, from an offset inside
    // a page, to the end of the file.
    const std::string large = pattern_bytes((9 << 20) + 333, 9);
    test_support::WriteFile(dir / "large", large);
    const sw::detail::unique_fd file(sw::detail::open_for_reading(dir / "large"));
    const sw::detail::file_source file_bytes(file.get());
    EXPECT_EQ(sw::digest_of_range(file_bytes, 1001, large.size() - 1001),
              sw::digest_of(std::string_view(large).substr(1001)));
    EXPECT_EQ(sw::digest_of_range(file_bytes, 4096, 5 << 20),
              sw::digest_of(std::string_view(large).substr(4096, 5 << 20)));
    // 1001 plus the file's whole size reaches past its end.
    EXPECT_FALSE(sw::digest_of_range(file_bytes, 1001, large.size()));
}

// A payload section and a digest section in an ELF image, the check of it, and what the reader
// makes of it.
TEST(DigestCheck, FindsTheFormOrTheDamage) {
    // One installer member and the end blocks. The plain archive, its zstd frame and a matching
    // version-1 record are the sound inputs that the rows damage.
    const std::string archive =
        tar::member("./VirdPlugin.Installer/setup", '0', "#!/bin/sh\n") + tar::end_blocks();
    const std::string frame = compress(archive);
    const std::string record =
        bytes_of(record_for(sw::payload_form::compressed, frame, archive.size()));
    std::string changed_frame = frame;
    // A flipped bit in the middle of the frame, which the record's digest then no longer matches.
    changed_frame[changed_frame.size() / 2] ^= 1;
    std::string changed_record = record;
    // Byte 40 lies past the fields that the previous test writes, the last of which ends at byte
    // 32. The row expects only a digest mismatch.
    changed_record[40] ^= 1;
    struct row {
        const char* name;
        std::vector<elf_section> sections;
        sw::payload_form form;
        sw::digest_fault fault;
    };
    // With no ".blobres.digest" section the payload is plain. For the damaged rows, only the fact
    // that the form is not plain is checked, so the check must never take a damaged digest section
    // for a plain payload. A plain archive with the frame's record fails on size, because the
    // archive's length differs from the frame's.
    const std::vector<row> rows = {
        {"plain",
         {{".blobres", SHT_PROGBITS, 0, archive}},
         sw::payload_form::plain,
         sw::digest_fault::none},
        {"compressed",
         {{".blobres", SHT_PROGBITS, 0, frame}, {".blobres.digest", SHT_PROGBITS, 0, record}},
         sw::payload_form::compressed,
         sw::digest_fault::none},
        {"a changed stored byte",
         {{".blobres", SHT_PROGBITS, 0, changed_frame},
          {".blobres.digest", SHT_PROGBITS, 0, record}},
         sw::payload_form::compressed,
         sw::digest_fault::mismatch},
        {"a changed digest byte",
         {{".blobres", SHT_PROGBITS, 0, frame},
          {".blobres.digest", SHT_PROGBITS, 0, changed_record}},
         sw::payload_form::compressed,
         sw::digest_fault::mismatch},
        // Damage to the digest section's header is damage, never a plain payload.
        {"digest section of another type",
         {{".blobres", SHT_PROGBITS, 0, frame}, {".blobres.digest", SHT_NOTE, 0, record}},
         sw::payload_form::stored,
         sw::digest_fault::unreadable},
        {"digest section of another size",
         {{".blobres", SHT_PROGBITS, 0, frame}, {".blobres.digest", SHT_PROGBITS, 0, record + "x"}},
         sw::payload_form::stored,
         sw::digest_fault::size},
        {"a plain archive with a compressed payload's digest",
         {{".blobres", SHT_PROGBITS, 0, archive}, {".blobres.digest", SHT_PROGBITS, 0, record}},
         sw::payload_form::stored,
         sw::digest_fault::stored_size},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const elf_image image = make_elf64(row.sections);
        const sw::detail::buffer_source source(image.bytes);
        const auto payload = sw::detail::locate_section(source, ".blobres");
        ASSERT_EQ(payload.result, sw::detail::section_search::found);
        // check_payload_digest gets only the source and the payload's offset and size, so it finds
        // the digest section itself.
        const auto check = sw::check_payload_digest(source, payload.offset, payload.size);
        EXPECT_EQ(check.fault, row.fault);
        if (row.fault == sw::digest_fault::none) {
            EXPECT_EQ(check.form, row.form);
        }
        EXPECT_NE(check.form == sw::payload_form::plain, row.form != sw::payload_form::plain);

        // The reader traces the damage and stays invalid.
        scratch_dir dir;
        test_support::WriteFile(dir / "image", image.bytes);
        captured_trace trace;
        const sw::payload_reader reader(dir / "image");
        // The reader is valid only when the check finds no fault.
        EXPECT_EQ(reader.valid(), row.fault == sw::digest_fault::none);
        if (row.fault != sw::digest_fault::none) {
            // Exactly one trace line, naming the fault in describe's words. find_payload_damage
            // reports the same text for the file, or nothing when the file is sound.
            EXPECT_EQ(trace.lines, std::vector<std::string>{std::string("Damaged payload: ") +
                                                            sw::describe(row.fault)});
            EXPECT_EQ(sw::find_payload_damage(dir / "image"), sw::describe(row.fault));
        } else {
            EXPECT_EQ(sw::find_payload_damage(dir / "image"), std::nullopt);
        }
    }
}

// The frame as the walk reads it: forward, in pieces, each fault named.
TEST(ZstdFrame, DecodesOnlyAWholeFrameOfTheRightSize) {
    const std::string content = pattern_bytes(300000, 5);
    const std::string frame = compress(content);
    // The frame header's content size field, 4 bytes for this size, right after the magic
    // number and the frame header descriptor (a single-segment frame has no window byte).
    ASSERT_EQ(static_cast<unsigned char>(frame[4]) >> 6, 2);
    std::string wrong_size = frame;
    std::uint32_t declared;
    std::memcpy(&declared, wrong_size.data() + 5, 4);
    ASSERT_EQ(declared, content.size());
    // The frame now declares 300001 bytes while 300000 decode.
    ++declared;
    std::memcpy(wrong_size.data() + 5, &declared, 4);
    std::string wrong_checksum = frame;
    // The last byte belongs to the frame's 4-byte checksum.
    wrong_checksum.back() ^= 1;

    struct row {
        const char* name;
        std::string frame;
        std::string fault;
    };
    // "header only" is 9 bytes: the magic, the descriptor and the content size, with no block. A
    // second frame counts as trailing bytes, because one frame is the whole section. The window
    // row compresses 9 MiB with a window log of 24. The tar end blocks lack the zstd magic.
    const std::vector<row> rows = {
        {"whole", frame, ""},
        {"short by one byte", frame.substr(0, frame.size() - 1), "frame cut short"},
        {"short by half", frame.substr(0, frame.size() / 2), "frame cut short"},
        {"header only", frame.substr(0, 9), "frame cut short"},
        {"header cut", frame.substr(0, 3), "frame cut short"},
        {"no bytes", "", "frame cut short"},
        {"trailing byte", frame + "x", "trailing bytes after the frame"},
        {"a second frame after it", frame + frame, "trailing bytes after the frame"},
        {"wrong content size", wrong_size, "zstd: Data corruption detected"},
        {"wrong checksum", wrong_checksum, "zstd: Restored data doesn't match checksum"},
        {"no content size", compress(content, false), "frame without content size"},
        {"no checksum", compress(content, true, false), "frame without checksum"},
        {"window of 16 MiB", compress(std::string(9 << 20, 'a'), true, true, 24),
         "frame window larger than 8 MiB"},
        {"a tar archive", tar::end_blocks(), "not a zstd frame"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string decoded;
        // decode_frame returns the fault's text, empty when the frame decoded whole.
        EXPECT_EQ(sw::detail::decode_frame(row.frame, &decoded), row.fault);
        if (row.fault.empty()) {
            EXPECT_EQ(decoded, content);
        }
    }

    // Reads forward, with the bytes passed over routed; a read backwards fails.
    const sw::detail::buffer_source stored(frame);
    sw::detail::zstd_frame_source source(stored, 0, frame.size());
    // The size is that of the content, 300000 bytes, not that of the frame.
    ASSERT_EQ(source.size(), content.size());
    std::string routed;
    // Bytes 1000 to 151000 of the content are handed to the sink as the decoding passes them. The
    // read at 200000 goes past all of them, so routed holds them once that read returns.
    source.route(1000, 150000, [&routed](const char* data, std::size_t length) {
        routed.append(data, length);
        return true;
    });
    char piece[512];
    ASSERT_TRUE(source.read(200000, piece, sizeof piece));
    EXPECT_EQ(std::string(piece, sizeof piece), content.substr(200000, sizeof piece));
    EXPECT_EQ(routed, content.substr(1000, 150000));
    // Offset 100 lies behind what has been decoded, and this source only moves forward.
    EXPECT_FALSE(source.read(100, piece, sizeof piece));
    // finish decodes the rest of the frame and reports whether it ended sound.
    EXPECT_TRUE(source.finish());
    // A sink that fails stops the decoding.
    sw::detail::zstd_frame_source failing(stored, 0, frame.size());
    // The sink refuses the first bytes it is given.
    failing.route(0, 10, [](const char*, std::size_t) { return false; });
    EXPECT_FALSE(failing.finish());
    EXPECT_TRUE(failing.sink_failed());
    // A failing sink is told apart from a damaged frame, because no frame fault is named.
    EXPECT_EQ(failing.fault(), "");
}

// A range of the content read at any offset, back and forth, with the decodings from the frame's
// start bounded.
TEST(ZstdFrame, RangeReadsAtAnyOffsetWithBoundedDecodings) {
    using range_source = sw::detail::zstd_range_source;
    constexpr std::size_t window = range_source::WINDOW_SIZE;
    constexpr std::size_t base = 1000;
    // 20 windows and 1300 bytes. The range starts at byte 1000 of the content and stops 100 bytes
    // before its end.
    const std::string content = pattern_bytes(20 * window + base + 300, 9);
    const std::string frame = compress(content);
    const sw::detail::buffer_source stored(frame);
    const std::uint64_t size = content.size() - base - 100;
    const range_source range(stored, 0, frame.size(), base, size);
    ASSERT_EQ(range.size(), size);

    struct row {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
    };
    // The rows go forward, back to a window that is still kept, back further than any kept window,
    // across window ends and up to the last byte.
    const std::vector<row> rows = {
        {"the start", 0, 64},
        {"across a window's end", window - 10, 20},
        {"forward, far", 7 * window + 5, 4096},
        {"back to a kept window", 30, 100},
        {"back to a window no longer at hand", 2 * window + 1, 56},
        {"over three windows", 3 * window - 1, 2 * window + 2},
        {"up to the end", size - 17, 17},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string piece(row.length, '\0');
        ASSERT_TRUE(range.read(row.offset, piece.data(), piece.size()));
        EXPECT_EQ(piece, content.substr(base + row.offset, row.length));
    }
    char byte;
    // Offset `size` is one past the range's end, and UINT64_MAX must not wrap around into the
    // range.
    EXPECT_FALSE(range.read(size, &byte, 1));
    EXPECT_FALSE(range.read(UINT64_MAX, &byte, 1));

    // Each read here goes back before the decoder and every kept window: one decoding from the
    // start each, so the last of MAX_DECODES + 1 fails.
    const range_source backwards(stored, 0, frame.size(), base, size);
    // The offsets are 19, 18 and so on windows in, each before everything the earlier reads left,
    // so each read takes one decoding from the frame's start. This fresh source allows MAX_DECODES
    // of them, and the next read fails.
    for (int i = 0; i <= range_source::MAX_DECODES; ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t offset = (19 - static_cast<std::uint64_t>(i)) * window;
        EXPECT_EQ(backwards.read(offset, &byte, 1), i < range_source::MAX_DECODES);
        if (i < range_source::MAX_DECODES) {
            EXPECT_EQ(byte, content[base + offset]);
        }
    }

    // A frame cut short gives nothing of what it lacks.
    const std::string cut = frame.substr(0, frame.size() / 2);
    const sw::detail::buffer_source cut_stored(cut);
    const range_source from_cut(cut_stored, 0, cut.size(), base, size);
    // The range's last byte lies in the missing half of the frame.
    EXPECT_FALSE(from_cut.read(size - 1, &byte, 1));
}

// unpack: members in temporary files that take their names only when the frame ended whole.
TEST(Unpack, WritesNothingOfADamagedFrame) {
    // 700000 bytes of installer make a long frame, much of which decodes before a late fault.
    const std::string installer = pattern_bytes(700000, 7);
    const std::string runtime = pattern_bytes(5000, 8);
    const std::string archive = tar::member("./VirdPlugin.Installer/setup", '0', installer) +
                                tar::member("./VirdPlugin.Installer/libstdc++.so.6", '0', runtime) +
                                tar::end_blocks();
    const std::string frame = compress(archive);
    // The frame with a changed byte near its end, which holds the end blocks, and its checksum.
    std::string late_change = frame;
    late_change[late_change.size() - 6] ^= 0x10;

    struct row {
        const char* name;
        std::string stored;
        bool whole;
    };
    // Each damaged row stays a single run of stored bytes that only the frame decoding can reject.
    const std::vector<row> rows = {
        {"whole", frame, true},
        {"short frame", frame.substr(0, frame.size() - 100), false},
        {"trailing bytes", frame + std::string(7, '\0'), false},
        {"a late change", late_change, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The digest is written for the bytes as they are: only the frame can tell.
        const auto record = record_for(sw::payload_form::compressed, row.stored, archive.size());
        const elf_image image =
            make_elf64({{".blobres", SHT_PROGBITS, 0, row.stored},
                        {".blobres.digest", SHT_PROGBITS, 0, bytes_of(record)}});
        scratch_dir dir;
        test_support::WriteFile(dir / "image", image.bytes);
        scratch_dir out;
        captured_trace trace;
        const sw::payload_reader reader(dir / "image");
        ASSERT_TRUE(reader.valid());
        ASSERT_TRUE(reader.streamed());
        // The callback names each member's file after the last part of its key, so "setup" and
        // "libstdc++.so.6", with mode 0555.
        const auto result = reader.unpack(out.fd().get(), [](const std::string& key) {
            return sw::member_target{sw::member_target::action::write,
                                     key.substr(key.rfind('/') + 1), 0555};
        });
        if (row.whole) {
            ASSERT_EQ(result.result, sw::unpack_result::outcome::done);
            EXPECT_EQ(test_support::ReadFile(out / "setup"), installer);
            EXPECT_EQ(test_support::ReadFile(out / "libstdc++.so.6"), runtime);
            // The output holds these two names only, with no temporary file left beside them.
            EXPECT_EQ(out.names(), (std::vector<std::string>{"libstdc++.so.6", "setup"}));
        } else {
            EXPECT_EQ(result.result, sw::unpack_result::outcome::damaged);
            // Even when the change lies past both members' data, no file is reported or left.
            EXPECT_TRUE(result.files.empty());
            // Not even a temporary file is left.
            EXPECT_EQ(out.names(), std::vector<std::string>{});
            ASSERT_FALSE(trace.lines.empty());
            // The last trace line names the damage.
            EXPECT_TRUE(trace.lines.back().starts_with("Damaged payload: ")) << trace.lines.back();
        }
    }
}

TEST(Unpack, SkipsRefusesAndKeepsTheLastOfARepeatedKey) {
    // The first and third members share a key, and the callback will skip or refuse the middle
    // one.
    const std::string archive = tar::member("./VirdPlugin.Installer/setup", '0', "first") +
                                tar::member("./VirdPlugin.Installer/skipped", '0', "skip") +
                                tar::member("./VirdPlugin.Installer/setup", '0', "second") +
                                tar::end_blocks();
    const std::string frame = compress(archive);
    const auto record = record_for(sw::payload_form::compressed, frame, archive.size());
    const elf_image image = make_elf64({{".blobres", SHT_PROGBITS, 0, frame},
                                        {".blobres.digest", SHT_PROGBITS, 0, bytes_of(record)}});
    scratch_dir dir;
    test_support::WriteFile(dir / "image", image.bytes);
    const sw::payload_reader reader(dir / "image");
    ASSERT_TRUE(reader.valid());

    scratch_dir out;
    using action = sw::member_target::action;
    // Every written member goes to "setup" with mode 0500, and "skipped" is passed over.
    auto result = reader.unpack(out.fd().get(), [](const std::string& key) {
        if (key.ends_with("skipped")) return sw::member_target{action::skip, "", 0};
        return sw::member_target{action::write, "setup", 0500};
    });
    ASSERT_EQ(result.result, sw::unpack_result::outcome::done);
    // The repeated key keeps the later member's data.
    EXPECT_EQ(test_support::ReadFile(out / "setup"), "second");
    EXPECT_EQ(out.names(), std::vector<std::string>{"setup"});

    scratch_dir refused;
    // A second unpack from the same reader, into a fresh directory, where the middle member is now
    // refused.
    result = reader.unpack(refused.fd().get(), [](const std::string& key) {
        if (key.ends_with("skipped")) return sw::member_target{action::refuse, key, 0};
        return sw::member_target{action::write, "setup", 0500};
    });
    EXPECT_EQ(result.result, sw::unpack_result::outcome::refused);
    // The failed name is the key that was given to the callback, which lacks the archive's leading
    // "./".
    EXPECT_EQ(result.failed_name, "VirdPlugin.Installer/skipped");
    // The first member, taken before the refusal, is not left either.
    EXPECT_EQ(refused.names(), std::vector<std::string>{});
}

}  // namespace

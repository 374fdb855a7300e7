/*
 * Reads, checks and builds the digest record stored beside a payload, and hashes payload bytes
 * with 128-bit XXH3. read_digest_record finds the digest section, checks its size and reads it,
 * and parse_digest_record validates magic, version, flags, form and sizes. check_payload_digest
 * then hashes the payload range, mapping the file in windows where it can and reading chunks
 * otherwise, and compares the result with the record. A missing section means a plain payload;
 * each failure is reported as a digest_fault, which describe turns into text.
 */
#include "sw/payload_digest.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "sw/elf_section.h"

// xxHash compiled into this file alone, so the runner needs no library of it.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace sw {
namespace {

XXH3_state_t& state_of(void* state) {
    return *static_cast<XXH3_state_t*>(state);
}

}  // namespace

const char* describe(digest_fault fault) {
    switch (fault) {
        case digest_fault::none:
            return "none";
        case digest_fault::size:
            return "digest section of the wrong size";
        case digest_fault::magic:
            return "digest section unknown";
        case digest_fault::version:
            return "digest section of an unknown version";
        case digest_fault::form:
            return "unknown form or codec";
        case digest_fault::flags:
            return "unknown flags";
        case digest_fault::stored_size:
            return "stored size differs";
        case digest_fault::unpacked_size:
            return "unpacked size differs";
        case digest_fault::mismatch:
            return "digest mismatch";
        case digest_fault::unreadable:
            return "digest section unreadable";
    }
    return "unknown";
}

digest_fault parse_digest_record(std::string_view bytes, std::uint64_t payload_size,
                                 digest_record& record) {
    // Only two sizes are accepted, and the size alone decides which version the record must claim.
    if (bytes.size() != DIGEST_RECORD_V1_SIZE && bytes.size() != sizeof record)
        return digest_fault::size;
    // Zeroing first leaves the fields past a shorter first-version record, such as its flags, at
    // zero.
    record = digest_record{};
    std::memcpy(&record, bytes.data(), bytes.size());
    if (std::memcmp(record.magic, DIGEST_MAGIC, sizeof record.magic) != 0) {
        return digest_fault::magic;
    }
    const std::uint16_t version_of_size = bytes.size() == DIGEST_RECORD_V1_SIZE
                                              ? DIGEST_RECORD_VERSION
                                              : DIGEST_RECORD_VERSION_WITH_FLAGS;
    if (record.version != version_of_size) return digest_fault::version;
    if ((record.flags & ~DIGEST_KNOWN_FLAGS) != 0) return digest_fault::flags;
    const auto form = static_cast<payload_form>(record.form);
    const auto codec = static_cast<payload_codec>(record.codec);
    // A stored payload has no codec and level 0; a compressed one uses zstd at a level from 1 to
    // 22.
    const bool stored =
        form == payload_form::stored && codec == payload_codec::none && record.level == 0;
    const bool compressed = form == payload_form::compressed && codec == payload_codec::zstd &&
                            record.level >= 1 && record.level <= 22;
    if (!stored && !compressed) return digest_fault::form;
    if (record.stored_size != payload_size) return digest_fault::stored_size;
    // A stored payload is not transformed, so its unpacked size must equal its stored size.
    if (stored && record.unpacked_size != record.stored_size) return digest_fault::unpacked_size;
    return digest_fault::none;
}

std::string stored_record(digest_record record) {
    // A record without flags is written in the shorter first-version layout, so it reads back
    // under the same size rule parse_digest_record applies.
    record.version = record.flags == 0 ? DIGEST_RECORD_VERSION : DIGEST_RECORD_VERSION_WITH_FLAGS;
    const std::size_t size = record.flags == 0 ? DIGEST_RECORD_V1_SIZE : sizeof record;
    return std::string(reinterpret_cast<const char*>(&record), size);
}

digest_state::digest_state() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(&state_of(state_));
}

digest_state::~digest_state() {
    XXH3_freeState(&state_of(state_));
}

void digest_state::update(const void* data, std::size_t length) {
    XXH3_128bits_update(&state_of(state_), data, length);
}

payload_digest digest_state::final() const {
    XXH128_canonical_t canonical;
    // The canonical form puts the 128-bit hash in big-endian byte order, so the stored digest does
    // not depend on the host.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_of(state_)));
    payload_digest digest;
    static_assert(sizeof canonical.digest == DIGEST_SIZE);
    std::memcpy(digest.data(), canonical.digest, DIGEST_SIZE);
    return digest;
}

payload_digest digest_of(std::string_view bytes) {
    digest_state state;
    state.update(bytes.data(), bytes.size());
    return state.final();
}

namespace {

// The digest of the bytes of the open file `fd` mapped into memory, which spares copying them;
// nothing when they cannot be mapped. They are mapped a few MiB at a time, so that the pages of a
// large payload do not all count towards the runner's memory at once.
std::optional<payload_digest> digest_of_mapped(int fd, std::uint64_t offset, std::uint64_t size) {
    constexpr std::uint64_t WINDOW = std::uint64_t{4} << 20;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const auto file_size = detail::file_size(fd);
    const auto end = detail::checked_end(offset, size, file_size.value_or(0));
    // A window that is not whole pages would leave later mappings off a page boundary, so mapping
    // is given up.
    if (size == 0 || !end || WINDOW % page != 0) return std::nullopt;
    digest_state state;
    for (std::uint64_t position = offset; position < *end;) {
        // mmap needs a page-aligned file offset; e.g. with 4096-byte pages, offset 5000 maps from
        // 4096 and hashes from 904 bytes in.
        const std::uint64_t start = position / page * page;
        const auto length = static_cast<std::size_t>(std::min(*end - start, WINDOW));
        void* const mapped =
            ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (mapped == MAP_FAILED) return std::nullopt;
        state.update(static_cast<const char*>(mapped) + (position - start),
                     length - (position - start));
        ::munmap(mapped, length);
        // Later windows start on page boundaries, since each window's length is whole pages except
        // for the last.
        position = start + length;
    }
    return state.final();
}

}  // namespace

std::optional<payload_digest> digest_of_range(const detail::byte_source& image,
                                              std::uint64_t offset, std::uint64_t size) {
    // When mapping is impossible or fails, the range is read in chunks through the byte source
    // instead.
    if (image.descriptor() >= 0) {
        if (const auto digest = digest_of_mapped(image.descriptor(), offset, size)) return digest;
    }
    // Large enough that the reads cost little per byte, small enough to stay in the cache.
    constexpr std::uint64_t CHUNK = std::uint64_t{1} << 17;
    std::vector<char> buffer(static_cast<std::size_t>(std::min(size, CHUNK)));
    digest_state state;
    while (size > 0) {
        const auto length = static_cast<std::size_t>(std::min(size, CHUNK));
        if (!image.read(offset, buffer.data(), length)) return std::nullopt;
        state.update(buffer.data(), length);
        offset += length;
        size -= length;
    }
    return state.final();
}

std::string to_hex(const payload_digest& digest) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        // Each byte becomes two lowercase hex digits, high nibble first, e.g. 0x3c gives "3c".
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

const char* form_name(payload_form form) {
    switch (form) {
        case payload_form::plain:
            return "plain";
        case payload_form::stored:
            return "stored";
        case payload_form::compressed:
            return "compressed";
    }
    return "unknown";
}

digest_check read_digest_record(const detail::byte_source& image, std::uint64_t size) {
    digest_check check;
    const auto section = detail::find_named_section(image, DIGEST_SECTION_NAME);
    // No digest section means a plain payload, returned with no fault.
    if (section.location.result == detail::section_search::no_section) return check;
    // Once a digest section exists, a failed check reports the stored form, not plain.
    check.form = payload_form::stored;
    const auto fails = [&check](digest_fault fault) {
        check.fault = fault;
        return check;
    };
    if (section.location.result != detail::section_search::found || !section.kind_fits) {
        return fails(digest_fault::unreadable);
    }
    if (section.location.size != DIGEST_RECORD_V1_SIZE &&
        section.location.size != sizeof(digest_record)) {
        return fails(digest_fault::size);
    }
    std::string bytes(static_cast<std::size_t>(section.location.size), '\0');
    if (!image.read(section.location.offset, bytes.data(), bytes.size())) {
        return fails(digest_fault::unreadable);
    }
    if (const auto fault = parse_digest_record(bytes, size, check.record);
        fault != digest_fault::none) {
        return fails(fault);
    }
    // The form comes from the record only after it parsed, so it is always stored or compressed
    // here.
    check.form = static_cast<payload_form>(check.record.form);
    return check;
}

digest_check check_payload_digest(const detail::byte_source& image, std::uint64_t offset,
                                  std::uint64_t size) {
    digest_check check = read_digest_record(image, size);
    // A plain payload or a faulty record is returned without hashing the payload.
    if (check.form == payload_form::plain || check.fault != digest_fault::none) return check;
    const auto fails = [&check](digest_fault fault) {
        check.fault = fault;
        return check;
    };
    const auto digest = digest_of_range(image, offset, size);
    if (!digest) return fails(digest_fault::unreadable);
    // The freshly computed digest must match the record's byte for byte.
    if (std::memcmp(digest->data(), check.record.digest, DIGEST_SIZE) != 0) {
        return fails(digest_fault::mismatch);
    }
    return check;
}

}  // namespace sw

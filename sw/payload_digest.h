#pragma once

// The digest section of a verified payload. A packaged runner that carries one keeps, beside the
// ".blobres" section, a small section ".blobres.digest" holding one `digest_record`: which form
// the payload has (stored as a bare tar archive, or that archive compressed as one zstd frame),
// its sizes, and the XXH3-128 digest of every byte stored in ".blobres". Runners that predate it
// and the standard tools look only for ".blobres" and pass over it. A payload without it is the
// plain form, a bare archive as `objcopy --add-section` attaches one, read without any digest.
//
// The digest catches damage (a bad download, a bad disk), not deliberate changes: whoever can
// change the payload can write a digest to match.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sw/byte_source.h"

namespace sw {

inline constexpr char DIGEST_SECTION_NAME[] = ".blobres.digest";

enum class payload_form : std::uint8_t {
    // No digest section: a bare tar archive, unverified.
    plain = 0,
    // The tar archive as it is, digested.
    stored = 1,
    // The tar archive as one zstd frame with its content size and checksum, digested.
    compressed = 2,
};

enum class payload_codec : std::uint8_t { none = 0, zstd = 1 };

inline constexpr std::size_t DIGEST_SIZE = 16;
using payload_digest = std::array<unsigned char, DIGEST_SIZE>;

// The content of the digest section, every field little-endian (the runner is built for x86-64
// only, so the struct is read as it lies). Version 1 ends before `flags`; version 2, written only
// when a flag is set, carries them, so that a payload without flags stays readable by runners that
// know version 1 alone.
struct digest_record {
    char magic[8];                // DIGEST_MAGIC
    std::uint16_t version;        // DIGEST_RECORD_VERSION
    std::uint8_t form;            // payload_form: stored or compressed
    std::uint8_t codec;           // payload_codec: none for stored, zstd for compressed
    std::int32_t level;           // the zstd compression level; 0 when stored
    std::uint64_t stored_size;    // the size of ".blobres"
    std::uint64_t unpacked_size;  // the size of the tar archive
    // XXH3-128 of the stored bytes, in the canonical (big-endian) order that `xxhsum -H2` prints.
    unsigned char digest[DIGEST_SIZE];
    std::uint64_t flags;  // DIGEST_FLAG_*; version 2 only, 0 in version 1
};
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(digest_record) == 56 && offsetof(digest_record, flags) == 48);
static_assert(offsetof(digest_record, version) == 8 && offsetof(digest_record, form) == 10 &&
              offsetof(digest_record, codec) == 11 && offsetof(digest_record, level) == 12 &&
              offsetof(digest_record, stored_size) == 16 &&
              offsetof(digest_record, unpacked_size) == 24 &&
              offsetof(digest_record, digest) == 32);

inline constexpr char DIGEST_MAGIC[8] = {'V', 'P', 'D', 'I', 'G', 'E', 'S', 'T'};
inline constexpr std::uint16_t DIGEST_RECORD_VERSION = 1;
inline constexpr std::uint16_t DIGEST_RECORD_VERSION_WITH_FLAGS = 2;
// The size of a version 1 record, which has no flags.
inline constexpr std::size_t DIGEST_RECORD_V1_SIZE = offsetof(digest_record, flags);
// Root mode keeps the unpacked files once the installer has ended (pack --keep-files); without it
// they are removed.
inline constexpr std::uint64_t DIGEST_FLAG_KEEP_FILES = 1;
inline constexpr std::uint64_t DIGEST_KNOWN_FLAGS = DIGEST_FLAG_KEEP_FILES;

// The bytes of `record` as the digest section holds them: version 1's when it has no flags, else
// version 2's. Sets the version to match.
std::string stored_record(digest_record record);
// The largest window that a compressed payload may need: the runner's decoder never allocates
// more than about this much, whatever the payload's size.
inline constexpr unsigned MAX_WINDOW_LOG = 23;

// Why a digest section cannot be used; each one is damage, never a reason to read the payload
// unverified.
enum class digest_fault {
    none,
    size,           // not exactly one record
    magic,          // not a record
    version,        // a record of a version this runner does not know
    form,           // a form or codec it does not know, or a pair that does not go together
    flags,          // a flag this runner does not know
    stored_size,    // the record's stored size is not the payload section's
    unpacked_size,  // a stored payload whose unpacked size differs from its stored size
    mismatch,       // the stored bytes do not have the recorded digest
    // The section is there by name but is no plain data section, or its bytes cannot be read.
    unreadable,
};

// The text that follows "Damaged payload: " for `fault`.
const char* describe(digest_fault fault);

// Reads `bytes`, the digest section, into `record` and checks it against the payload section of
// `payload_size` bytes; the digest itself is not checked here.
digest_fault parse_digest_record(std::string_view bytes, std::uint64_t payload_size,
                                 digest_record& record);

// XXH3-128 of a stream of bytes, fed in pieces.
class digest_state {
  public:
    digest_state();
    ~digest_state();
    digest_state(const digest_state&) = delete;
    digest_state& operator=(const digest_state&) = delete;

    void update(const void* data, std::size_t length);
    payload_digest final() const;

  private:
    void* state_;
};

payload_digest digest_of(std::string_view bytes);

// The digest of the bytes [offset, offset + size) of `image`; nothing when they cannot be read.
std::optional<payload_digest> digest_of_range(const detail::byte_source& image,
                                              std::uint64_t offset, std::uint64_t size);

// The digest as 32 lower-case hexadecimal digits, as `xxhsum -H2` prints it.
std::string to_hex(const payload_digest& digest);

const char* form_name(payload_form form);

// What the digest check of a payload found.
struct digest_check {
    payload_form form = payload_form::plain;
    digest_record record{};
    digest_fault fault = digest_fault::none;
};

// Looks for the digest section of a payload of `size` bytes in `image` and reads its record,
// without checking the digest: the form and sizes, or the fault that makes the record unusable.
// A plain form with no fault when there is no digest section.
digest_check read_digest_record(const detail::byte_source& image, std::uint64_t size);

// Looks for the digest section of the payload at [offset, offset + size) of `image` and, when
// there is one, checks the record and the digest of every stored byte. A section of that name is
// taken for the digest section whatever its header says, so that damage to the header is found
// as damage rather than read as a plain payload.
digest_check check_payload_digest(const detail::byte_source& image, std::uint64_t offset,
                                  std::uint64_t size);

}  // namespace sw

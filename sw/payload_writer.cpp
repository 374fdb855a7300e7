/*
 * Plans and writes a packaged runner. runner_elf reads and validates the runner's ELF header, its
 * section and program headers, its section names and its runner note. output_plan decides where
 * the kept bytes end and where the payload, its digest record and the moved section header table
 * go; output_file writes at its own offset, and payload_encoder produces the stored bytes and
 * their digest. The code needs this order: runner_elf, then output_plan, then the payload, and
 * only then place, which takes the sizes that finish yields and sets the section headers and table
 * offset returned by header_bytes and section_table_bytes. Any damage or unsupported layout throws
 * write_error.
 */
#include "sw/payload_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "sw/elf_reader.h"
#include "sw/file_access.h"
#include "sw/payload_layout.h"
#include "sw/resource_section.h"
#include "sw/runner_note.h"
#include "sw/tar_archive.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include <zstd.h>

namespace sw {
namespace {

constexpr std::uint64_t BLOCK_SIZE = detail::TAR_BLOCK_SIZE;
// The installer's header follows the directory's, and its data follows its own header.
constexpr std::uint64_t INSTALLER_DATA_OFFSET = 2 * BLOCK_SIZE;
// Where the installer's data starts in the file. The kernel copies it into the file and out of it
// (the runner unpacking it) fastest when it starts on a page boundary, and faster still on a
// 64 KiB boundary, where the page cache's large folios line up: measured on ext4 with 1 GiB, a
// tenth faster than on a mere page boundary, which is itself faster than an offset inside a page.
constexpr std::uint64_t DATA_ALIGNMENT = 64 * 1024;

// Example: round_up(1001, 8) is 1008, and round_up(1008, 8) stays 1008; unit must not be zero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Throws the write_error for a fault in reading the part of the runner's file that messages name
// `what` ("section header table").
void require(detail::elf_fault fault, const std::string& what) {
    // outside means the reader found the part beyond the file's size; every other fault is
    // reported as the file having become shorter.
    if (fault == detail::elf_fault::outside) {
        throw write_error("is damaged: its " + what + " lies outside the file");
    }
    if (fault != detail::elf_fault::none) throw write_error("cannot be read: it became shorter");
}

// Returns the part's value only when its fault is none; otherwise require throws.
template <typename Value>
Value expect(const detail::elf_part<Value>& part, const std::string& what) {
    require(part.fault, what);
    return part.value;
}

// Example: ("section header", 40, 64) gives "is damaged: section header size 40, not 64".
std::string entry_size_text(const char* entry, std::size_t found, std::size_t expected) {
    return std::string("is damaged: ") + entry + " size " + std::to_string(found) + ", not " +
           std::to_string(expected);
}

// The struct's bytes as they lie in memory; the ELF structs match the file's layout because only
// little-endian 64-bit ELF files are accepted.
template <typename Struct>
std::string bytes_of(const Struct& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// Keys begin with "./" and the work directory. The installer is always the first member and
// executable by all (0775); the runtime member, at 0755, is added only when asked for.
std::vector<payload_member> packaged_members(const std::string& installer_name,
                                             std::uint64_t installer_size, bool with_runtime,
                                             std::uint64_t runtime_size) {
    const std::string directory = std::string("./") + WORK_DIR_NAME + "/";
    std::vector<payload_member> members{{directory + installer_name, 0775, installer_size}};
    if (with_runtime) members.push_back({directory + RUNTIME_NAME, 0755, runtime_size});
    return members;
}

// Each member adds one header block plus its data rounded up by tar_padding; tar_archive_size then
// turns that sum into the archive's full size.
std::uint64_t packaged_archive_size(const std::vector<payload_member>& members) {
    // The directory's header, then each member's header and data.
    std::uint64_t size = BLOCK_SIZE;
    for (const auto& member : members) {
        size += BLOCK_SIZE + member.size + detail::tar_padding(member.size);
    }
    return detail::tar_archive_size(size);
}

// Validation runs in a fixed order: ELF identity, section table, section bounds, program headers,
// the name table, and last the runner note. Each step relies on the ones before it; section_name,
// for example, needs names_.
runner_elf::runner_elf(int fd, std::uint64_t size) : size_(size) {
    const detail::file_source file(fd);
    const detail::elf_reader reader(file, size);
    // Wrong class, magic or byte order get their own messages; any other fault goes through
    // require.
    switch (reader.fault()) {
        case detail::elf_fault::not_elf:
        case detail::elf_fault::elf32:
        case detail::elf_fault::not_elf64:
            throw write_error("is not a 64-bit ELF file");
        case detail::elf_fault::not_little_endian:
            throw write_error("is not a little-endian ELF file");
        default:
            require(reader.fault(), "ELF header");
    }
    header_ = reader.header();

    // With e_shnum 0, a nonzero sh_size in section header 0 marks extended numbering; otherwise
    // the file simply has no section table.
    if (header_.e_shnum == 0) {
        if (header_.e_shoff != 0 && reader.section_entries_fit()) {
            const auto first = expect(reader.section_header(0), "section header table");
            if (first.sh_size != 0) {
                throw write_error(
                    "uses extended section numbering (more than 65279 sections), which pack "
                    "does not support");
            }
        }
        throw write_error("has no section header table");
    }
    // With SHN_XINDEX the real name-table index lies in section 0's sh_link, which is not read
    // here.
    if (header_.e_shstrndx == SHN_XINDEX) {
        throw write_error(
            "uses extended section numbering (section-name string table index SHN_XINDEX), "
            "which pack does not support");
    }
    // Each entry must be exactly an Elf64_Shdr, since section_table_bytes writes the table back as
    // an array of them.
    if (!reader.section_entries_fit()) {
        throw write_error(
            entry_size_text("section header", header_.e_shentsize, sizeof(Elf64_Shdr)));
    }
    sections_ = expect(reader.section_headers(), "section header table");
    for (std::size_t index = 0; index < sections_.size(); ++index) {
        const auto& section = sections_[index];
        // SHT_NOBITS sections take no file bytes, so their offset and size are not bounded by the
        // file.
        if (section.sh_type != SHT_NOBITS && !reader.contains(section.sh_offset, section.sh_size)) {
            throw write_error("is damaged: section " + std::to_string(index) +
                              " lies outside the file");
        }
    }

    // With PN_XNUM the real segment count lies in section 0's sh_info, which is not read here.
    if (header_.e_phnum == PN_XNUM) {
        throw write_error("uses extended program header numbering, which pack does not support");
    }
    if (header_.e_phnum != 0) {
        if (header_.e_phentsize != sizeof(Elf64_Phdr)) {
            throw write_error(
                entry_size_text("program header", header_.e_phentsize, sizeof(Elf64_Phdr)));
        }
        segments_ = expect(reader.program_headers(), "program header table");
        for (std::size_t index = 0; index < segments_.size(); ++index) {
            if (!reader.contains(segments_[index].p_offset, segments_[index].p_filesz)) {
                throw write_error("is damaged: segment " + std::to_string(index) +
                                  " lies outside the file");
            }
        }
    }

    const auto names_index = header_.e_shstrndx;
    // Index 0 (SHN_UNDEF), or an index past the table, leaves no usable name table.
    if (names_index == SHN_UNDEF || names_index >= header_.e_shnum) {
        throw write_error("is damaged: it has no section-name string table (index " +
                          std::to_string(names_index) + ")");
    }
    const auto& names = sections_[names_index];
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0) {
        throw write_error("is damaged: section " + std::to_string(names_index) +
                          " is not a string table");
    }
    names_ = expect(reader.bytes(names.sh_offset, names.sh_size), "section-name string table");
    // A string table ends with a zero byte, so a name appended to it starts right after.
    if (names_.back() != '\0') {
        throw write_error(
            "is damaged: its section-name string table does not end with a zero byte");
    }

    // The search stops at the first note section whose leading bytes match RUNNER_NOTE. A note of
    // that name with other bytes leaves runner_note_ false, and the search goes on.
    for (std::size_t index = 0; index < sections_.size() && !runner_note_; ++index) {
        const auto& section = sections_[index];
        if (section.sh_type != SHT_NOTE || section.sh_size < sizeof RUNNER_NOTE ||
            section_name(index) != RUNNER_NOTE_SECTION) {
            continue;
        }
        const std::string note =
            expect(reader.bytes(section.sh_offset, sizeof RUNNER_NOTE), "runner note");
        runner_note_ = std::memcmp(note.data(), &RUNNER_NOTE, sizeof RUNNER_NOTE) == 0;
    }
}

// sh_name is an offset into names_; because names_ ends with a zero byte, a name read from any
// offset inside it stops within the table.
std::string runner_elf::section_name(std::size_t index) const {
    const auto offset = sections_[index].sh_name;
    if (offset >= names_.size()) {
        throw write_error("is damaged: the name of section " + std::to_string(index) +
                          " lies outside the string table");
    }
    return std::string(names_.c_str() + offset);
}

// Returns, in ascending order, the index of every section named as the payload or its digest,
// whatever its type; repeated names are all listed.
std::vector<std::size_t> runner_elf::payload_sections() const {
    std::vector<std::size_t> found;
    for (std::size_t index = 0; index < sections_.size(); ++index) {
        const std::string name = section_name(index);
        if (name == RESOURCE_SECTION_NAME || name == DIGEST_SECTION_NAME) found.push_back(index);
    }
    return found;
}

// Counts the ELF header, the program header table, every segment's file bytes and every section
// before `first_skipped_section`. The old section header table is left out, because place gives
// the output a new one.
std::uint64_t runner_elf::end_of_contents(std::size_t first_skipped_section) const {
    std::uint64_t end = sizeof(Elf64_Ehdr);
    if (!segments_.empty()) {
        end = std::max(end, header_.e_phoff + segments_.size() * sizeof(Elf64_Phdr));
    }
    for (std::size_t index = 0; index < sections_.size(); ++index) {
        const auto& section = sections_[index];
        if (section.sh_type != SHT_NOBITS && index < first_skipped_section) {
            end = std::max(end, section.sh_offset + section.sh_size);
        }
    }
    for (const auto& segment : segments_) end = std::max(end, segment.p_offset + segment.p_filesz);
    return end;
}

namespace {

// The offset of `name` in the string table `names`, where it may also end a longer name.
std::optional<Elf64_Word> find_name(const std::string& names, const std::string& name) {
    // Searching for the name plus its zero byte finds it as a whole entry or as the tail of a
    // longer one; "data" is found one byte into ".data".
    const auto found = names.find(name + std::string(1, '\0'));
    if (found == std::string::npos) return std::nullopt;
    return static_cast<Elf64_Word>(found);
}

}  // namespace

// kept starts at the whole runner's size and shrinks only when an old payload is the last thing in
// use in the file.
output_plan::output_plan(const runner_elf& runner, payload_form form)
    : form(form), kept(runner.size()), header(runner.header()), sections(runner.sections()) {
    const auto payload = runner.payload_sections();
    const std::size_t names_index = runner.header().e_shstrndx;
    // The payload sections must be the last ones: removing others would renumber the sections
    // after them, which links between sections, symbols and the header refer to by index.
    const std::size_t first_payload = sections.size() - payload.size();
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] != first_payload + i) {
            throw write_error(std::string("has a ") + runner.section_name(payload[i]) +
                              " section (number " + std::to_string(payload[i]) +
                              ") that is not its last section, nor followed only by the other "
                              "payload section; pack attaches a payload only at the end");
        }
        // The name table is rewritten and moved, so it cannot also be a section that gets dropped.
        if (payload[i] == names_index) {
            throw write_error(std::string("is damaged: its section-name string table is named ") +
                              runner.section_name(payload[i]));
        }
    }
    if (!payload.empty()) {
        // The earlier payload gives way to the new one; its bytes, and the padding before them,
        // are dropped when nothing after them is in use, so the new payload lies where it would
        // in the bare runner.
        const std::uint64_t contents_end = runner.end_of_contents(first_payload);
        std::uint64_t start = kept;
        for (const std::size_t index : payload) {
            if (sections[index].sh_type != SHT_NOBITS) {
                start = std::min(start, sections[index].sh_offset);
            }
        }
        // If any segment or earlier section still reaches past the old payload's start, the whole
        // file is kept and the new payload goes after it.
        if (start >= contents_end) kept = contents_end;
        sections.resize(first_payload);
    }
    kept_sections_ = sections.size();
    const bool digested = form != payload_form::plain;
    // The kept sections plus the new ones, one for the plain form and two otherwise, must stay
    // below the reserved index range.
    if (kept_sections_ + (digested ? 2 : 1) >= SHN_LORESERVE) {
        throw write_error("has too many sections to add one");
    }
    // The names the runner's table lacks are appended to it, and the table moves to the end. Both
    // names are there whatever the form, so that repacking a packed runner in any form gives the
    // same bytes as packing the bare runner.
    std::string extended = runner.names();
    // Reuses a name already in the table, even as the tail of a longer one; otherwise appends it
    // with its zero byte and returns the offset where it begins.
    const auto name_in = [&extended](const std::string& name) {
        if (const auto found = find_name(extended, name)) return *found;
        const auto offset = static_cast<Elf64_Word>(extended.size());
        extended += name + std::string(1, '\0');
        return offset;
    };
    payload_name_ = name_in(RESOURCE_SECTION_NAME);
    digest_name_ = name_in(DIGEST_SECTION_NAME);
    // Only a grown table is rewritten, at offset kept right after the kept bytes; an unchanged
    // table stays where it lies inside them.
    if (extended.size() != runner.names().size()) {
        names = std::move(extended);
        sections[names_index].sh_offset = kept;
        sections[names_index].sh_size = names.size();
    }
    // Compressed: the payload follows the names on an 8-byte boundary. Otherwise it is placed so
    // the installer's data, INSTALLER_DATA_OFFSET into the archive, starts on a 64 KiB boundary.
    // Example: with kept plus names at 100000, the offset is round_up(100000 + D, 65536) - D,
    // which is 131072 - D, where D is INSTALLER_DATA_OFFSET.
    if (form == payload_form::compressed) {
        archive_offset = round_up(kept + names.size(), 8);
    } else {
        archive_offset = round_up(kept + names.size() + INSTALLER_DATA_OFFSET, DATA_ALIGNMENT) -
                         INSTALLER_DATA_OFFSET;
    }
}

// Safe to call again: it first cuts the table back to the kept sections, then appends the new
// payload headers.
void output_plan::place(std::uint64_t payload_size, std::uint64_t record_size) {
    sections.resize(kept_sections_);
    // Not allocated, not loaded, alignment 1: the sections add nothing to the running image.
    Elf64_Shdr payload_header{};
    payload_header.sh_name = payload_name_;
    payload_header.sh_type = SHT_PROGBITS;
    payload_header.sh_offset = archive_offset;
    payload_header.sh_size = payload_size;
    payload_header.sh_addralign = 1;
    sections.push_back(payload_header);
    std::uint64_t end = archive_offset + payload_size;
    if (form != payload_form::plain) {
        // Example: a payload at 131072 of 1001 bytes ends at 132073, so the record goes at 132080.
        digest_offset = round_up(end, 8);
        Elf64_Shdr digest_header = payload_header;
        digest_header.sh_name = digest_name_;
        digest_header.sh_offset = digest_offset;
        digest_header.sh_size = record_size;
        sections.push_back(digest_header);
        end = digest_offset + record_size;
    }
    // The new table follows on an 8-byte boundary; the header points to it, and its count includes
    // the added sections.
    table_offset = round_up(end, 8);
    header.e_shoff = table_offset;
    header.e_shnum = static_cast<Elf64_Half>(sections.size());
}

std::string output_plan::header_bytes() const {
    return bytes_of(header);
}

std::string output_plan::section_table_bytes() const {
    return std::string(reinterpret_cast<const char*>(sections.data()),
                       sections.size() * sizeof(Elf64_Shdr));
}

// Writes at offset_ with pwrite, retrying on EINTR and looping over short writes; a write of zero
// bytes is reported as ENOSPC.
void output_file::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::system_error(put < 0 ? errno : ENOSPC, std::generic_category());
        offset_ += static_cast<std::uint64_t>(put);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// Does nothing when `offset` is not ahead of offset_; otherwise it fills with zeros in pieces of
// at most 64 KiB.
void output_file::pad_to(std::uint64_t offset) {
    constexpr std::size_t ZEROS_SIZE = 64 * 1024;
    static const std::string zeros(ZEROS_SIZE, '\0');
    while (offset_ < offset) {
        write(std::string_view(zeros).substr(
            0, std::min<std::uint64_t>(offset - offset_, ZEROS_SIZE)));
    }
}

bool output_file::copy(int source_fd, std::uint64_t source_offset, std::uint64_t length) {
    // The copy writes at the file's position, which the positioned writes leave where it was.
    if (::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    switch (detail::copy_bytes(source_fd, source_offset, length, fd_, method_)) {
        case detail::copy_end::complete:
            offset_ += length;
            return true;
        // The source ended early: offset_ stays where it was and the caller gets false.
        case detail::copy_end::source_ended:
            return false;
        case detail::copy_end::failed:
            break;
    }
    // copy_bytes failed; the errno it left is thrown.
    throw std::system_error(errno, std::generic_category());
}

// Example: an archive of exactly 16 MiB takes level 3, and anything smaller takes level 19.
int default_level(std::uint64_t archive_size) {
    return archive_size >= LARGE_ARCHIVE_SIZE ? LARGE_ARCHIVE_LEVEL : DEFAULT_LEVEL;
}

// Holds the zstd context and the 1 MiB buffer that every compress round empties into the file.
struct payload_encoder::compressor {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::string output = std::string(std::size_t{1} << 20, '\0');
    ~compressor() { ZSTD_freeCCtx(context); }

    void check(std::size_t result) const {
        if (ZSTD_isError(result))
            throw write_error(std::string("zstd: ") + ZSTD_getErrorName(result));
    }
};

payload_encoder::payload_encoder(output_file& output, payload_form form, int level,
                                 std::uint64_t archive_size)
    : output_(output),
      form_(form),
      level_(form == payload_form::compressed ? level : 0),
      archive_size_(archive_size),
      start_(output.offset()) {
    // Only the compressed form gets a compressor; the others write bytes straight through.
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
    // The frame's content size; a frame that ends with a different count of input bytes fails in
    // zstd.
    compressor_->check(ZSTD_CCtx_setPledgedSrcSize(context, archive_size_));
}

payload_encoder::~payload_encoder() = default;

// Repeats until the input is consumed or, for the last call, until zstd has nothing left to flush,
// writing and digesting each round's output.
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
        if (last ? left == 0 : in.pos == in.size) return;
    }
}

// The unpacked count grows before compressing, so it always matches the bytes given, not the bytes
// stored.
void payload_encoder::write(std::string_view bytes) {
    written_ += bytes.size();
    if (compressor_) {
        compress(bytes, false);
    } else {
        output_.write(bytes);
        digest_.update(bytes.data(), bytes.size());
    }
}

// Stored form: the kernel copies, then the bytes are read back from the output to digest them.
// Compressed form: pread pieces go through write.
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
            if (!written.read(start + done, buffer.data(), piece)) {
                throw std::system_error(EIO, std::generic_category());
            }
            digest_.update(buffer.data(), piece);
            done += piece;
        }
        written_ += length;
        return true;
    }
    std::string buffer(static_cast<std::size_t>(std::min(length, CHUNK)), '\0');
    while (length > 0) {
        const auto piece = static_cast<std::size_t>(std::min(length, CHUNK));
        ssize_t got;
        do {
            got = ::pread(source_fd, buffer.data(), piece, static_cast<off_t>(source_offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw std::system_error(errno, std::generic_category());
        // The source ended early; the pieces already given stay counted in written_.
        if (got == 0) return false;
        write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        source_offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Zero bytes in pieces of at most 64 KiB until written_ reaches the pledged size.
void payload_encoder::pad_to_end() {
    static const std::string zeros(64 * 1024, '\0');
    while (written_ < archive_size_) {
        write(std::string_view(zeros).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    archive_size_ - written_, zeros.size()))));
    }
}

digest_record payload_encoder::finish() {
    // Flushes the rest of the frame into the output and the digest before the sizes are taken.
    if (compressor_) compress({}, true);
    digest_record record{};
    std::memcpy(record.magic, DIGEST_MAGIC, sizeof record.magic);
    record.version = DIGEST_RECORD_VERSION;
    record.form = static_cast<std::uint8_t>(form_);
    record.codec =
        static_cast<std::uint8_t>(compressor_ ? payload_codec::zstd : payload_codec::none);
    record.level = level_;
    // The section's size on disk: compressed bytes for the compressed form, the archive's own size
    // for the stored form.
    record.stored_size = output_.offset() - start_;
    record.unpacked_size = written_;
    const payload_digest digest = digest_.final();
    std::memcpy(record.digest, digest.data(), digest.size());
    return record;
}

}  // namespace sw

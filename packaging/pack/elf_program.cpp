/*
 * Reads a file through a byte source into an elf_program record, and answers questions about that
 * record. read_elf_program first sorts out empty files, scripts, 32-bit and big-endian ELF, then
 * takes the header's machine, and collects the dynamic entries into a multimap keyed by tag. It
 * resolves their string offsets through the segments' addresses and follows the version need and
 * definition chains. The remaining functions work only on finished records: whether an installer
 * would load the packaged runtime, and which versions it needs beyond a level, beyond a floor, or
 * missing from a given runtime. Each list they return is sorted and holds each name once.
 */
#include "packaging/pack/elf_program.h"

#include <limits.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "sw/elf_reader.h"
#include "sw/file_access.h"
#include "sw/payload_layout.h"

namespace pack {
namespace {

// The most version entries read of one table: far more than any real library has, and a bound for
// a table whose links run in a circle.
constexpr int MAX_VERSION_ENTRIES = 100000;
// The longest string read from the dynamic string table.
constexpr std::uint64_t MAX_STRING = 4096;

// The dynamic section's strings, found through the loadable segments as the dynamic linker finds
// them.
class dynamic_strings {
  public:
    // Keeps references to the reader and the segment list, so both must outlive the object; in
    // read_elf_program both are locals of the same call.
    dynamic_strings(const sw::detail::elf_reader& file, const std::vector<Elf64_Phdr>& segments,
                    std::uint64_t string_table)
        : file_(file), segments_(segments), string_table_(string_table) {}

    // The string at `offset` in the dynamic string table; empty when it cannot be read.
    std::string operator()(std::uint64_t offset) const {
        // The string's address is the table's address plus `offset`; a sum that would pass
        // UINT64_MAX gives no start, and so an empty string instead of a wrapped address.
        const auto start = sw::detail::checked_end(string_table_, offset, UINT64_MAX);
        // Like the dynamic linker, it maps the address to a file offset through the segments; an
        // address that no segment maps gives an empty string.
        const auto position =
            start ? sw::detail::elf_reader::file_offset(segments_, *start) : std::nullopt;
        if (!position) return {};
        // At most MAX_STRING bytes are read; a failed read also gives an empty string, which
        // callers keep as a name.
        auto string = file_.string_at(*position, MAX_STRING);
        return string ? std::move(string.value.text) : std::string();
    }

  private:
    const sw::detail::elf_reader& file_;
    const std::vector<Elf64_Phdr>& segments_;
    std::uint64_t string_table_;
};

// Adds one (file, version) pair per Vernaux entry of each Verneed entry, in chain order. The walk
// stops at `count` needs, at a zero link, at a struct that cannot be read, or once
// MAX_VERSION_ENTRIES auxiliary entries have been counted across all needs; pairs added before a
// failed read are kept.
void read_version_needs(const sw::detail::elf_reader& file, const std::vector<Elf64_Phdr>& segments,
                        const dynamic_strings& string, std::uint64_t address, std::uint64_t count,
                        elf_program& program) {
    auto position = sw::detail::elf_reader::file_offset(segments, address);
    int entries = 0;
    for (std::uint64_t i = 0; position && i < count && entries < MAX_VERSION_ENTRIES; ++i) {
        const auto need = file.read_struct<Elf64_Verneed>(*position);
        if (!need) return;
        const std::string needed_file = string(need.value.vn_file);
        // vn_aux is counted from the start of its own need, and vna_next from the current
        // auxiliary entry, so both offsets are added to file positions, not to addresses.
        std::uint64_t aux_position = *position + need.value.vn_aux;
        for (unsigned j = 0; j < need.value.vn_cnt && ++entries < MAX_VERSION_ENTRIES; ++j) {
            const auto aux = file.read_struct<Elf64_Vernaux>(aux_position);
            if (!aux) return;
            program.version_needs.push_back({needed_file, string(aux.value.vna_name)});
            if (aux.value.vna_next == 0) break;
            aux_position += aux.value.vna_next;
        }
        // A zero vn_next ends the chain even when DT_VERNEEDNUM promised more entries.
        if (need.value.vn_next == 0) return;
        *position += need.value.vn_next;
    }
}

// Only the first Verdaux of each definition is read, since its name is the version's own; the
// definition flagged VER_FLG_BASE, which names the file itself, is skipped.
void read_version_definitions(const sw::detail::elf_reader& file,
                              const std::vector<Elf64_Phdr>& segments,
                              const dynamic_strings& string, std::uint64_t address,
                              std::uint64_t count, elf_program& program) {
    auto position = sw::detail::elf_reader::file_offset(segments, address);
    for (std::uint64_t i = 0; position && i < count && i < MAX_VERSION_ENTRIES; ++i) {
        const auto definition = file.read_struct<Elf64_Verdef>(*position);
        if (!definition) return;
        const auto aux = file.read_struct<Elf64_Verdaux>(*position + definition.value.vd_aux);
        if (!aux) return;
        if ((definition.value.vd_flags & VER_FLG_BASE) == 0) {
            program.version_definitions.push_back(string(aux.value.vda_name));
        }
        if (definition.value.vd_next == 0) return;
        *position += definition.value.vd_next;
    }
}

// A non-x86-64 machine wins over any type: an AArch64 ET_EXEC is other_machine. An x86-64 ET_DYN
// with a PT_INTERP segment, or with the PIE flag, is an executable; without either it is a
// shared_library.
file_kind kind_of(const Elf64_Ehdr& header, const std::vector<Elf64_Phdr>& segments,
                  bool position_independent_executable) {
    if (header.e_machine != EM_X86_64) return file_kind::other_machine;
    if (header.e_type == ET_EXEC) return file_kind::executable;
    if (header.e_type != ET_DYN) return file_kind::other_elf_type;
    // A position-independent executable is a shared object with an interpreter, or marked as an
    // executable (a static one has no interpreter).
    const bool interpreter = std::any_of(segments.begin(), segments.end(), [](const auto& segment) {
        return segment.p_type == PT_INTERP;
    });
    return interpreter || position_independent_executable ? file_kind::executable
                                                          : file_kind::shared_library;
}

}  // namespace

// Offsets are relative to base_; a range that passes size_ fails before the whole source is
// touched.
bool range_source::read(std::uint64_t offset, void* buffer, std::size_t length) const {
    if (!sw::detail::checked_end(offset, length, size_)) return false;
    return whole_.read(base_ + offset, buffer, length);
}

// For "GLIBCXX_3.4.30" with prefix "GLIBCXX_" this gives {3, 4, 30}; "GLIBCXX_3..4",
// "GLIBCXX_3.4." and "GLIBCXX_3a" give nothing. Parts longer than nine digits are refused, so
// stoul never throws and each value fits an unsigned.
std::optional<std::vector<unsigned>> version_numbers(std::string_view name,
                                                     std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // getline passes over a last, empty part.
    if (name.ends_with('.')) return std::nullopt;
    std::vector<unsigned> numbers;
    std::istringstream parts{std::string(name)};
    for (std::string part; std::getline(parts, part, '.');) {
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        numbers.push_back(static_cast<unsigned>(std::stoul(part)));
    }
    // The bare prefix, such as "GLIBCXX_", yields no parts at all.
    if (numbers.empty()) return std::nullopt;
    return numbers;
}

elf_program read_elf_program(const sw::detail::byte_source& file) {
    elf_program program;
    const auto size = file.size().value_or(0);
    if (size == 0) {
        program.kind = file_kind::empty;
        return program;
    }
    char start[2];
    // Any file that starts with "#!" is a script, even when those are its only two bytes; this is
    // decided before any ELF parsing.
    if (size >= 2 && file.read(0, start, sizeof start) && start[0] == '#' && start[1] == '!') {
        program.kind = file_kind::script;
        return program;
    }
    const sw::detail::elf_reader elf(file);
    switch (elf.fault()) {
        case sw::detail::elf_fault::none:
            break;
        case sw::detail::elf_fault::elf32:
            program.kind = file_kind::elf32;
            return program;
        case sw::detail::elf_fault::not_little_endian:
            program.kind = file_kind::not_little_endian;
            return program;
        // Any other reader fault returns the record with its default kind and nothing else filled
        // in.
        default:
            return program;
    }
    const Elf64_Ehdr& header = elf.header();
    program.machine = header.e_machine;

    auto segments = elf.program_headers();
    // Unreadable program headers become an empty list, so `dynamic` stays false, no strings are
    // read, and the kind rests on the header alone.
    program.program_headers_readable = static_cast<bool>(segments);
    if (!segments) segments.value.clear();

    program.dynamic = std::any_of(segments.value.begin(), segments.value.end(),
                                  [](const auto& segment) { return segment.p_type == PT_DYNAMIC; });
    // A multimap because tags such as DT_NEEDED repeat; equal keys keep insertion order, so
    // `first` gives the earliest entry of a tag.
    std::multimap<Elf64_Sxword, Elf64_Xword> values;
    for (const auto& entry : elf.dynamic_entries(segments.value)) {
        values.emplace(entry.d_tag, entry.d_un.d_val);
    }
    const auto first = [&values](Elf64_Sxword tag) -> std::optional<Elf64_Xword> {
        const auto found = values.find(tag);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
    const bool pie_flag = (first(DT_FLAGS_1).value_or(0) & DF_1_PIE) != 0;
    program.kind = kind_of(header, segments.value, pie_flag);

    // Without DT_STRTAB no names are resolved, so needed, soname and both version lists stay
    // empty.
    if (const auto string_table = first(DT_STRTAB)) {
        const dynamic_strings string(elf, segments.value, *string_table);
        const auto strings = [&](Elf64_Sxword tag) {
            std::vector<std::string> found;
            const auto [begin, end] = values.equal_range(tag);
            for (auto it = begin; it != end; ++it) found.push_back(string(it->second));
            return found;
        };
        program.needed = strings(DT_NEEDED);
        program.runpath = strings(DT_RUNPATH);
        program.rpath = strings(DT_RPATH);
        if (const auto soname = first(DT_SONAME)) program.soname = string(*soname);
        if (const auto needs = first(DT_VERNEED)) {
            // A missing DT_VERNEEDNUM gives a count of zero, and then no need is read.
            read_version_needs(elf, segments.value, string, *needs,
                               first(DT_VERNEEDNUM).value_or(0), program);
        }
        if (const auto definitions = first(DT_VERDEF)) {
            read_version_definitions(elf, segments.value, string, *definitions,
                                     first(DT_VERDEFNUM).value_or(0), program);
        }
    }
    return program;
}

std::string machine_name(Elf64_Half machine) {
    switch (machine) {
        case EM_386:
            return "Intel 80386";
        case EM_X86_64:
            return "x86-64";
        case EM_AARCH64:
            return "AArch64";
        case EM_ARM:
            return "ARM";
        case EM_RISCV:
            return "RISC-V";
        case EM_PPC:
            return "PowerPC";
        case EM_PPC64:
            return "PowerPC64";
        case EM_S390:
            return "IBM S/390";
        case EM_MIPS:
            return "MIPS";
        case EM_SPARCV9:
            return "SPARC v9";
        case EM_IA_64:
            return "IA-64";
        case EM_LOONGARCH:
            return "LoongArch";
        default:
            return "machine number " + std::to_string(machine);
    }
}

// Gives nothing when the packaged runtime would be found, otherwise the reason it would not be.
std::optional<std::string> runtime_not_used(const elf_program& installer) {
    const std::string never = std::string("the packaged ") + sw::RUNTIME_NAME + " is never loaded";
    // Empty files, scripts, elf32 and non-little-endian files all land here.
    if (installer.kind != file_kind::executable && installer.kind != file_kind::shared_library &&
        installer.kind != file_kind::other_elf_type && installer.kind != file_kind::other_machine) {
        return "is not a 64-bit ELF program: " + never;
    }
    if (!installer.program_headers_readable) return "has no readable program headers: " + never;
    if (!installer.dynamic) return "is linked statically: " + never;
    if (std::find(installer.needed.begin(), installer.needed.end(), sw::RUNTIME_NAME) ==
        installer.needed.end()) {
        return std::string("does not need ") + sw::RUNTIME_NAME + ": " + never;
    }
    // RUNPATH is searched when present and RPATH only otherwise, as the dynamic linker ignores
    // RPATH when RUNPATH exists.
    const auto& search = installer.runpath.empty() ? installer.rpath : installer.runpath;
    for (const auto& value : search) {
        std::istringstream directories(value);
        for (std::string directory; std::getline(directories, directory, ':');) {
            // Only $ORIGIN itself, braced or with one trailing slash, counts; "$ORIGIN/lib" names
            // another directory and is passed over.
            if (directory == "$ORIGIN" || directory == "${ORIGIN}" || directory == "$ORIGIN/" ||
                directory == "${ORIGIN}/") {
                return std::nullopt;
            }
        }
    }
    return std::string("has no $ORIGIN in its RUNPATH or RPATH: it loads the system's ") +
           sw::RUNTIME_NAME +
           ", not the packaged one (link it with -Wl,-rpath,'$ORIGIN',--enable-new-dtags)";
}

// Vectors compare element by element, so {3, 4, 31} and {3, 5} are beyond {3, 4, 30}, and {3, 4,
// 30, 1} is too, since a longer vector with the same start compares greater. An unnumbered
// GLIBCXX_ or CXXABI_ name outside the two known ones also counts as beyond.
std::vector<std::string> versions_beyond_level_30(const elf_program& installer) {
    // What libstdc++.so.6.0.30 (GCC 12) defines: the numbered versions up to these, and two more.
    static const std::vector<unsigned> glibcxx_30 = {3, 4, 30};
    static const std::vector<unsigned> cxxabi_30 = {1, 3, 13};
    static const std::set<std::string, std::less<>> other_versions_30 = {"CXXABI_TM_1",
                                                                         "CXXABI_FLOAT128"};
    std::vector<std::string> beyond;
    for (const auto& need : installer.version_needs) {
        if (need.file != sw::RUNTIME_NAME) continue;
        const auto& version = need.version;
        if (std::find(beyond.begin(), beyond.end(), version) != beyond.end()) continue;
        if (const auto numbers = version_numbers(version, "GLIBCXX_")) {
            if (*numbers > glibcxx_30) beyond.push_back(version);
        } else if (const auto numbers = version_numbers(version, "CXXABI_")) {
            if (*numbers > cxxabi_30) beyond.push_back(version);
        } else if ((version.starts_with("GLIBCXX_") || version.starts_with("CXXABI_")) &&
                   !other_versions_30.contains(version)) {
            beyond.push_back(version);
        }
    }
    std::sort(beyond.begin(), beyond.end());
    return beyond;
}

// Lists the GLIBCXX_ and CXXABI_ versions that the installer needs from the runtime library but
// `runtime` does not define, by exact name.
std::vector<std::string> versions_lacking_in(const elf_program& installer,
                                             const elf_program& runtime) {
    std::vector<std::string> lacking;
    for (const auto& need : installer.version_needs) {
        const auto& version = need.version;
        if (need.file != sw::RUNTIME_NAME ||
            (!version.starts_with("GLIBCXX_") && !version.starts_with("CXXABI_")) ||
            std::find(runtime.version_definitions.begin(), runtime.version_definitions.end(),
                      version) != runtime.version_definitions.end() ||
            std::find(lacking.begin(), lacking.end(), version) != lacking.end()) {
            continue;
        }
        lacking.push_back(version);
    }
    std::sort(lacking.begin(), lacking.end());
    return lacking;
}

// Needs from every library count here, not only libc's. With floor {2, 17}, "GLIBC_2.34" is kept,
// "GLIBC_2.17" is not, and "GLIBC_PRIVATE" becomes {UINT_MAX} and is kept.
std::vector<std::string> glibc_versions_above(const elf_program& program,
                                              const std::vector<unsigned>& floor) {
    constexpr std::string_view prefix = "GLIBC_";
    std::vector<std::pair<std::vector<unsigned>, std::string>> above;
    for (const auto& need : program.version_needs) {
        if (!need.version.starts_with(prefix)) continue;
        // A version without a number sorts after every numbered one.
        const auto numbers =
            version_numbers(need.version, prefix).value_or(std::vector<unsigned>{UINT_MAX});
        if (numbers > floor) above.emplace_back(numbers, need.version);
    }
    // Sorting the pairs puts the result in numeric order ("GLIBC_2.4" before "GLIBC_2.34"); unique
    // then drops the pairs repeated by needs from several files.
    std::sort(above.begin(), above.end());
    above.erase(std::unique(above.begin(), above.end()), above.end());
    std::vector<std::string> names;
    for (auto& [numbers, name] : above) names.push_back(std::move(name));
    return names;
}

}  // namespace pack

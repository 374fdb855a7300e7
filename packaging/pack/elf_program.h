#pragma once

// What pack reads of the programs it packs, the installer and the runtime library: the kind of
// file, and what the dynamic linker reads of it (needed libraries, SONAME, search paths, symbol
// versions), found through the program headers as the dynamic linker finds it and read through the
// one ELF reader (sw/elf_reader.h).

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sw/byte_source.h"

namespace pack {

// The bytes [base, base + size) of another source: a member inside a packaged runner.
class range_source final : public sw::detail::byte_source {
  public:
    range_source(const sw::detail::byte_source& whole, std::uint64_t base, std::uint64_t size)
        : whole_(whole), base_(base), size_(size) {}

    bool read(std::uint64_t offset, void* buffer, std::size_t length) const override;
    std::optional<std::uint64_t> size() const override { return size_; }

  private:
    const sw::detail::byte_source& whole_;
    std::uint64_t base_;
    std::uint64_t size_;
};

enum class file_kind {
    empty,
    script,  // starts with "#!"
    not_elf,
    elf32,
    not_little_endian,
    other_machine,  // ELF64, but not for x86-64
    executable,     // an x86-64 program, position-independent or not
    shared_library,
    other_elf_type,  // a relocatable object or a core file
};

struct version_need {
    std::string file;  // the library that is to provide it
    std::string version;
};

struct elf_program {
    file_kind kind = file_kind::not_elf;
    Elf64_Half machine = 0;
    bool program_headers_readable = false;
    bool dynamic = false;  // has a PT_DYNAMIC segment
    std::vector<std::string> needed;
    std::optional<std::string> soname;
    std::vector<std::string> runpath;  // each DT_RUNPATH value, unsplit
    std::vector<std::string> rpath;
    std::vector<version_need> version_needs;
    std::vector<std::string> version_definitions;  // without the file's own base version
};

elf_program read_elf_program(const sw::detail::byte_source& file);

// The name of an ELF file's machine (e_machine) as readelf gives it, for the common ones, else
// its number.
std::string machine_name(Elf64_Half machine);

// Why the program would not load a libstdc++.so.6 that lies beside it, or nothing when it would:
// it must need the library and find it through $ORIGIN in its RUNPATH (or, without one, its
// RPATH).
std::optional<std::string> runtime_not_used(const elf_program& installer);

// The GLIBCXX and CXXABI versions that the installer needs of libstdc++.so.6 and that a system
// whose libstdc++.so.6 is at level 30 (libstdc++.so.6.0.30) does not provide, sorted by name.
std::vector<std::string> versions_beyond_level_30(const elf_program& installer);

// The GLIBCXX and CXXABI versions that the installer needs of libstdc++.so.6 and that `runtime`
// does not define, sorted by name.
std::vector<std::string> versions_lacking_in(const elf_program& installer,
                                             const elf_program& runtime);

// "GLIBCXX_3.4.30" as the numbers 3, 4, 30 after `prefix` ("2.17" with an empty one); nothing for
// any other form.
std::optional<std::vector<unsigned>> version_numbers(std::string_view name,
                                                     std::string_view prefix);

// The glibc versions (GLIBC_) that the program needs above `floor` (the numbers of a version such
// as 2.17), lowest first, and after them those without a number (GLIBC_PRIVATE), which no floor
// promises: the floor check's rule.
std::vector<std::string> glibc_versions_above(const elf_program& program,
                                              const std::vector<unsigned>& floor);

}  // namespace pack

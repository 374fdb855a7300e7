// The installed pack writes the same bytes for the same inputs, today and after any change: the
// SHA-256 of outputs made from fixed inputs, all made here byte for byte (a runner with the runner
// note, a script installer, a shared library with the runtime's SONAME, a tar archive), is pinned.
// The digests were those of the earlier pack on the same inputs.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sw/runner_note.h"
#include "tests/resource/payload_fixture.h"

namespace {

using namespace payload_fixture;

template <typename Struct>
std::string bytes_of(const Struct& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A runner as far as pack can tell: an ELF64 executable with the runner note and some code.
std::string fixed_runner() {
    std::string note = bytes_of(sw::RUNNER_NOTE);
    return make_elf64({{".note.virdplugin", SHT_NOTE, SHF_ALLOC, note},
                       {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, pattern_bytes(3000, 1)}},
                      false, false)
        .bytes;
}

// A shared library whose SONAME is libstdc++.so.6: one loadable segment over the whole file, and
// a dynamic segment with the string table and the SONAME.
std::string fixed_runtime() {
    const std::string strings = std::string("\0libstdc++.so.6\0", 16);
    const std::uint64_t program_headers = sizeof(Elf64_Ehdr);
    const std::uint64_t dynamic = program_headers + 2 * sizeof(Elf64_Phdr);
    const Elf64_Dyn entries[] = {{DT_STRTAB, {0}}, {DT_SONAME, {1}}, {DT_NULL, {0}}};
    const std::uint64_t string_table = dynamic + sizeof entries;
    const std::uint64_t size = string_table + strings.size() + 5000;

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = program_headers;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_filesz = load.p_memsz = size;
    load.p_align = 4096;
    Elf64_Phdr dynamic_segment{};
    dynamic_segment.p_type = PT_DYNAMIC;
    dynamic_segment.p_offset = dynamic_segment.p_vaddr = dynamic;
    dynamic_segment.p_filesz = dynamic_segment.p_memsz = sizeof entries;
    Elf64_Dyn located[3];
    std::memcpy(located, entries, sizeof entries);
    located[0].d_un.d_ptr = string_table;

    std::string file = bytes_of(header) + bytes_of(load) + bytes_of(dynamic_segment);
    for (const auto& entry : located) file += bytes_of(entry);
    file += strings;
    file += pattern_bytes(5000, 2);
    return file;
}

std::string sha256(const std::string& path) {
    return run("sha256sum " + QuoteForShell(path)).substr(0, 64);
}

TEST(PackDigest, SameInputsGiveTheSameBytes) {
    scratch_dir dir;
    WriteFile(dir / "runner", fixed_runner());
    WriteFile(dir / "setup", "#!/bin/sh\necho installing\n" + pattern_bytes(1500, 3));
    WriteFile(dir / "runtime", fixed_runtime());
    const auto member = tar::member("./VirdPlugin.Installer/setup", '0', "#!/bin/sh\n");
    WriteFile(dir / "payload.tar", member + tar::end_blocks());

    const std::string pack = QuoteForShell(INSTALLED_PACK);
    const std::string runner = QuoteForShell(dir / "runner");
    struct row {
        const char* name;
        std::string arguments;
        std::string digest;
    };
    const std::vector<row> rows = {
        {"installer", "--runner " + runner + " --installer " + QuoteForShell(dir / "setup"),
         "23bd58fa3113a0975fbcf1fb31ec74aba9d2ff3d44176e8a3df7164c421e726e"},
        {"installer, name and runtime",
         "--runner " + runner + " --installer " + QuoteForShell(dir / "setup") +
             " --installer-name rivurazavo-zuzid-ero --runtime " + QuoteForShell(dir / "runtime"),
         "5a4c68deb8b40b634f06ab1720d2a4519723c52c16c8059a6bb6aa409ad74624"},
        {"archive", "--runner " + runner + " --archive " + QuoteForShell(dir / "payload.tar"),
         "a1d486b51e114e3bb15984eba028db8b292092cb145d0bef7240c6306c5c5d06"},
        // The payload of the first row gives way to the new one.
        {"repacked",
         "--runner " + QuoteForShell(dir / "installer") + " --installer " +
             QuoteForShell(dir / "setup") + " --installer-name other",
         "8cae35a720601fa10a637b1ab4fe18321921dc6503933553098c41d5526f544f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir / row.name;
        run(pack + " " + row.arguments + " --output " + QuoteForShell(output));
        EXPECT_EQ(sha256(output), row.digest);
    }
}

}  // namespace

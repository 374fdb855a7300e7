// The installed pack writes the same bytes for the same inputs, today and after any change: the
// SHA-256 of outputs made from fixed inputs, all made here byte for byte (a runner with the runner
// note, a script installer, a shared library with the runtime's SONAME, a tar archive), is pinned
// for the uncompressed forms, plain and stored. (A compressed payload's bytes are the zstd
// library's; pack.reproducible checks that they do not change from run to run.) Beside each
// digest a readable line, checked too, pins what the output holds (its size, its sections, the
// members of its archive), so that a changed digest comes with what moved.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sw/runner_note.h"
#include "tests/resource/payload_fixture.h"
#include "tests/support/elf_image.h"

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

    auto header = test_support::elf_file_header<Elf64_Ehdr, Elf64_Shdr>(ELFCLASS64, EM_X86_64);
    header.e_type = ET_DYN;
    header.e_shentsize = 0;
    header.e_phoff = program_headers;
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

template <typename Struct>
Struct struct_at(const std::string& file, std::uint64_t offset) {
    Struct value;
    const std::string bytes = file.substr(offset, sizeof value);
    if (bytes.size() != sizeof value) throw std::out_of_range("past the end of the file");
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// What a packed output holds, read with no code of the project: its size; each section, in the
// order of the section table, with its size; the members of the archive in ".blobres" (stored
// as it is in the plain and stored forms) as `tar tv` lists them, with mode, owner and size, in
// the archive's order.
std::string describe(const std::string& path) {
    const std::string file = ReadFile(path);
    const auto header = struct_at<Elf64_Ehdr>(file, 0);
    const auto names =
        struct_at<Elf64_Shdr>(file, header.e_shoff + header.e_shstrndx * sizeof(Elf64_Shdr));
    std::string text = std::to_string(file.size()) + " bytes; sections";
    std::string archive;
    for (unsigned index = 1; index < header.e_shnum; ++index) {
        const auto section =
            struct_at<Elf64_Shdr>(file, header.e_shoff + index * sizeof(Elf64_Shdr));
        const std::size_t name_start = names.sh_offset + section.sh_name;
        const std::string name = file.substr(name_start, file.find('\0', name_start) - name_start);
        text += (index == 1 ? " " : ", ") + name + " " + std::to_string(section.sh_size);
        if (name == ".blobres") archive = file.substr(section.sh_offset, section.sh_size);
    }
    scratch_dir dir;
    WriteFile(dir / "payload.tar", archive);
    std::istringstream lines(
        run("tar --list --verbose --file " + QuoteForShell(dir / "payload.tar")));
    text += "; members";
    for (std::string line, separator = " "; std::getline(lines, line); separator = ", ") {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        fields >> mode >> owner >> size >> date >> time;
        fields.get();
        std::getline(fields, name);
        text += separator + mode + " " + owner + " " + size + " " + name;
    }
    return text;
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
        std::string layout;  // what describe() tells of the output
    };
    const std::vector<row> rows = {
        {"installer", "--plain --runner " + runner + " --installer " + QuoteForShell(dir / "setup"),
         "594fe48ad3d985d8ad178fc59ba4024d06e16e3c5f9eaa6da61c03bdce310ad3",
         "75072 bytes; sections .note.virdplugin 32, .text 3000, .shstrtab 59, .blobres 10240; "
         "members drwxrwxr-x root/root 0 ./VirdPlugin.Installer/, "
         "-rwxrwxr-x root/root 1526 ./VirdPlugin.Installer/setup"},
        {"installer, name and runtime",
         "--plain --runner " + runner + " --installer " + QuoteForShell(dir / "setup") +
             " --installer-name rivurazavo-zuzid-ero --runtime " + QuoteForShell(dir / "runtime"),
         "0f0238d64cdebb03fe7dc7c88b8805dedefcca94b328a255c70a613c0e94c7b3",
         "75072 bytes; sections .note.virdplugin 32, .text 3000, .shstrtab 59, .blobres 10240; "
         "members drwxrwxr-x root/root 0 ./VirdPlugin.Installer/, "
         "-rwxrwxr-x root/root 1526 ./VirdPlugin.Installer/rivurazavo-zuzid-ero, "
         "-rwxr-xr-x root/root 5240 ./VirdPlugin.Installer/libstdc++.so.6"},
        {"archive",
         "--plain --runner " + runner + " --archive " + QuoteForShell(dir / "payload.tar"),
         "18094494b355c6bc1ff472307a3dff5e8833911f7e41b8baceab00afc1eaaf64",
         "66880 bytes; sections .note.virdplugin 32, .text 3000, .shstrtab 59, .blobres 2048; "
         "members -rw-r--r-- 0/0 10 ./VirdPlugin.Installer/setup"},
        // The payload of the first row gives way to the new one.
        {"repacked",
         "--plain --runner " + QuoteForShell(dir / "installer") + " --installer " +
             QuoteForShell(dir / "setup") + " --installer-name other",
         "cf2bf00aa728a2d8ef47de4e69afc3580a4f57964b69105ce2a7b8bbb2e08399",
         "75072 bytes; sections .note.virdplugin 32, .text 3000, .shstrtab 59, .blobres 10240; "
         "members drwxrwxr-x root/root 0 ./VirdPlugin.Installer/, "
         "-rwxrwxr-x root/root 1526 ./VirdPlugin.Installer/other"},
        {"stored installer and runtime",
         "--store --runner " + runner + " --installer " + QuoteForShell(dir / "setup") +
             " --runtime " + QuoteForShell(dir / "runtime"),
         "acf33e65e247a01b85cd8ca376feb1a5edba24e952b64cbab91341b2297042d4",
         "75184 bytes; sections .note.virdplugin 32, .text 3000, .shstrtab 59, .blobres 10240, "
         ".blobres.digest 48; members drwxrwxr-x root/root 0 ./VirdPlugin.Installer/, "
         "-rwxrwxr-x root/root 1526 ./VirdPlugin.Installer/setup, "
         "-rwxr-xr-x root/root 5240 ./VirdPlugin.Installer/libstdc++.so.6"},
        {"stored archive",
         "--store --runner " + runner + " --archive " + QuoteForShell(dir / "payload.tar"),
         "585706b9b589b75a1b487cbd3497485ea5046391987efdf4d3753660bdcf2297",
         "66992 bytes; sections .note.virdplugin 32, .text 3000, .shstrtab 59, .blobres 2048, "
         ".blobres.digest 48; members -rw-r--r-- 0/0 10 ./VirdPlugin.Installer/setup"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir / row.name;
        run(pack + " " + row.arguments + " --output " + QuoteForShell(output));
        EXPECT_EQ(describe(output), row.layout);
        EXPECT_EQ(sha256(output), row.digest);
    }
}

}  // namespace

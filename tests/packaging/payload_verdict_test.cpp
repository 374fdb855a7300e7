// Verdicts on payloads: sound, damaged or refused, as the runner's reader and root mode's key check
// give them, and as pack's layout check (which reads through the same reader) gives them. Each row
// is a payload archive in the runner's layout, written by GNU tar and changed, or crafted header
// by header, attached to an ELF file as ".blobres".

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "sw/byte_source.h"
#include "sw/payload_layout.h"
#include "sw/resource_section.h"
#include "tests/resource/payload_fixture.h"

namespace {

using namespace payload_fixture;

// The archive that GNU tar writes of the layout: the directory's header at 0, the installer's at
// 512 with 600 bytes of data from 1024, the runtime's header at 2048 with 100 bytes of data from
// 2560, end blocks from 3072. In the POSIX format each member has a pax header (times) before it.
constexpr std::size_t INSTALLER_HEADER = 512;
// The installer's 600 bytes fill two data blocks (1024 to 2047, the last 424 bytes padding), so
// the runtime's header lands at 1024 + 1024 = 2048.
constexpr std::size_t RUNTIME_HEADER = 2048;
// The runtime's 100 bytes take one block from 2560, so members end at 2560 + 512 = 3072; SetUp
// checks that only zero bytes follow.
constexpr std::size_t END_OF_MEMBERS = 3072;
// The names given to tar, which writes them in this order; the directory comes first so every
// later member lies inside it, and the leading "./" kept here is absent from the keys.
const std::vector<std::string> MEMBERS = {"./VirdPlugin.Installer/", "./VirdPlugin.Installer/setup",
                                          "./VirdPlugin.Installer/libstdc++.so.6"};
// Keys as the reader reports them, without the "./" that the archive's names carry.
const std::string SETUP = "VirdPlugin.Installer/setup";
const std::string RUNTIME = "VirdPlugin.Installer/libstdc++.so.6";

// PrintTo indexes its names by this order, so a new kind must be added at the same place in both.
enum class verdict { sound, damaged, refused };

struct outcome {
    verdict kind;
    // sound: the indexed keys, sorted and joined by blanks; damaged: "OFFSET: WHAT"; refused: the
    // key that root mode would not unpack.
    std::string detail;

    // Compares kind and detail, so a row fails on any difference in the damage text or in the
    // order of the joined keys.
    bool operator==(const outcome&) const = default;
};

// Found by argument-dependent lookup in this namespace, so gtest prints an outcome as, for
// example, "damaged [512: header checksum]" instead of its raw bytes.
void PrintTo(const outcome& value, std::ostream* out) {
    const char* kinds[] = {"sound", "damaged", "refused"};
    *out << kinds[static_cast<int>(value.kind)] << " [" << value.detail << "]";
}

class Verdict : public testing::Test {
  protected:
    // Builds the GNU-format archive that most rows change; the offsets in the rows' expected
    // damage lines hold only for the layout that the two assertions check.
    void SetUp() override {
        write_tree();
        base = gnu_tar({"--format=gnu"});
        // At least the two zero blocks that end an archive; tar may pad further to its record
        // size, which the all_of check lets through as long as every byte is zero.
        ASSERT_GE(base.size(), END_OF_MEMBERS + 2 * tar::BLOCK_SIZE);
        ASSERT_TRUE(std::all_of(base.begin() + END_OF_MEMBERS, base.end(), [](char byte) {
            return byte == 0;
        })) << "GNU tar laid the archive out differently";
    }

    // Called again by sparse_tar to put back the ordinary installer, since the rows run one after
    // another on the same tree.
    void write_tree(const std::string& installer = std::string(600, 'i')) {
        WriteFile(dir / "tree/VirdPlugin.Installer/setup", installer);
        WriteFile(dir / "tree/VirdPlugin.Installer/libstdc++.so.6", std::string(100, 'r'));
    }

    // The archive GNU tar writes of the tree with `options`.
    std::string gnu_tar(const std::vector<std::string>& options,
                        const std::vector<std::string>& members = MEMBERS) {
        // --no-recursion keeps the directory member from adding its files a second time, and a
        // fixed owner and group keep the headers from depending on who runs the test; each call
        // overwrites made.tar.
        std::string command =
            "tar -cf " + QuoteForShell(dir / "made.tar") + " --no-recursion --owner=0 --group=0";
        for (const auto& option : options) command += " " + QuoteForShell(option);
        command += " -C " + QuoteForShell(dir / "tree");
        for (const auto& member : members) command += " " + QuoteForShell(member);
        run(command);
        return ReadFile(dir / "made.tar");
    }

    // GNU tar's archive of a sparse installer: one data block in a 1 MiB hole.
    std::string sparse_tar(const std::vector<std::string>& options) {
        // Makes the installer a 1 MiB file whose only data, the four bytes "data", sit at 512 KiB;
        // conv=notrunc keeps dd from cutting the file back to that point.
        run("truncate -s 1M " + QuoteForShell(dir / "tree/VirdPlugin.Installer/setup") +
            " && printf data | dd of=" + QuoteForShell(dir / "tree/VirdPlugin.Installer/setup") +
            " bs=1 seek=524288 conv=notrunc status=none");
        auto with_sparse = options;
        with_sparse.push_back("--sparse");
        // GNU tar stores holes only with --sparse; the caller's options choose the format and the
        // sparse version.
        const std::string archive = gnu_tar(with_sparse);
        write_tree();
        // The POSIX sparse versions mark the installer with GNU.sparse. keywords in pax records,
        // and the GNU format gives the installer's header type 'S'; with neither present, the row
        // would fail for a reason outside the reader.
        EXPECT_TRUE(archive.find("GNU.sparse.") != std::string::npos ||
                    archive[INSTALLER_HEADER + tar::TYPE_FIELD] == 'S')
            << "tar wrote no sparse member; the file system keeps no holes";
        return archive;
    }

    // A 120-byte name overflows the 100-byte name field, so GNU tar puts it in a ././@LongLink
    // member before the entry; setup is not among the members, so only the long-named file and the
    // runtime are expected.
    std::string long_name_tar() {
        const std::string long_name(120, 's');
        const std::string path = dir / ("tree/VirdPlugin.Installer/" + long_name);
        WriteFile(path, std::string(600, 'i'));
        const std::string archive =
            gnu_tar({"--format=gnu"}, {MEMBERS[0], MEMBERS[0] + long_name, MEMBERS[2]});
        // Removed at once because incremental_tar walks the whole directory and would otherwise
        // archive this file too.
        std::filesystem::remove(path);
        return archive;
    }

    // Unlike gnu_tar, it names only the directory and lets tar recurse, so the directory comes out
    // as a GNU dumpdir followed by the two files.
    std::string incremental_tar(const std::string& option) {
        run("tar -cf " + QuoteForShell(dir / "made.tar") + " --owner=0 --group=0 --format=gnu " +
            QuoteForShell(option) + " -C " + QuoteForShell(dir / "tree") + " " + MEMBERS[0]);
        const std::string archive = ReadFile(dir / "made.tar");
        // The first header must be of type 'D' and carry data where a ustar header keeps its
        // prefix; otherwise the rows would not test the reader's handling of these GNU headers.
        EXPECT_EQ(archive[tar::TYPE_FIELD], 'D') << "GNU tar wrote no incremental archive";
        EXPECT_NE(archive[tar::PREFIX_FIELD], 0) << "GNU tar wrote no incremental archive";
        return archive;
    }

    // Reads the archive attached to an ELF file as the runner and as pack do.
    outcome read(const std::string& archive, bool section_past_the_file = false) {
        elf_image image = make_elf64({{".blobres", SHT_PROGBITS, 0, archive}}, false, false);
        // Writes sh_size of the section header at index 1 in a table placed right after the ELF
        // header, where this image's .blobres header is taken to be.
        if (section_past_the_file) {
            // The section claims a block more than the file holds.
            const auto size_field =
                sizeof(Elf64_Ehdr) + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size);
            // One block more than the archive holds, so the reader finds the file ending at
            // archive.size(), the offset that the row expects.
            const Elf64_Xword size = archive.size() + tar::BLOCK_SIZE;
            std::memcpy(&image.bytes[size_field], &size, sizeof size);
        }
        WriteFile(dir / "image", image.bytes);

        // Must exist before the reader is built, since the reader reports damage while it is being
        // constructed.
        captured_trace trace;
        const sw::payload_reader reader(dir / "image");
        if (!reader.valid()) {
            const std::string prefix = "Damaged archive at ";
            const auto line = std::find_if(trace.lines.begin(), trace.lines.end(),
                                           [&](const auto& l) { return l.starts_with(prefix); });
            // Gives an empty detail when no damage line was traced, so such a failure still shows
            // as a mismatch.
            return {verdict::damaged, line == trace.lines.end() ? "" : line->substr(prefix.size())};
        }
        std::string keys;
        std::vector<sw::detail::archive_member> members;
        for (const auto& [key, blob] : reader.blobs()) {
            // Returns on the first refused key, so keys after it are never checked.
            if (sw::classify_member(key).role == sw::member_role::refused)
                return {verdict::refused, key};
            keys += (keys.empty() ? "" : " ") + key;
            // The index entries that check_layout needs: the key, where the data starts and how
            // long it is.
            members.push_back({key, blob.data_offset(), blob.size()});
        }
        // pack's layout check, on the same index, agrees that the runner can use it.
        const auto layout = sw::check_layout(members);
        // no_installer is let through because several sound rows, such as those that rename the
        // installer by a pax path, leave no setup key.
        EXPECT_TRUE(layout.fault == sw::layout_fault::none ||
                    layout.fault == sw::layout_fault::no_installer)
            << "layout fault " << static_cast<int>(layout.fault);
        return {verdict::sound, keys};
    }

    // A fresh scratch directory for each test, holding the tree, made.tar, the snapshot and the
    // image.
    scratch_dir dir;
    std::string base;
};

// `archive` with `value` at `offset` in the header at `header_offset`, whose checksum is made right
// again unless `sealed` is false.
std::string with_field(std::string archive, std::size_t header_offset, std::size_t offset,
                       const std::string& value, bool sealed = true) {
    // Only value.size() bytes are replaced, so the rest of the field keeps GNU tar's bytes.
    archive.replace(header_offset + offset, value.size(), value);
    // Resealing leaves the changed field as the only fault, so the reader must report that field
    // and not the checksum.
    if (sealed) tar::set_checksum(archive, header_offset);
    return archive;
}

std::string gnu_header(const std::string& name, char type, std::uint64_t size = 0,
                       const std::string& prefix = "", const std::string& linkname = "") {
    return tar::header({name, type, size, tar::GNU_MAGIC, prefix, linkname});
}

std::string gnu_member(const std::string& name, char type, const std::string& data,
                       const std::string& prefix = "") {
    // The data is padded to whole blocks; INSTALLER's nine bytes become one block, so it spans
    // 1024 bytes in all.
    return gnu_header(name, type, data.size(), prefix) + tar::padded(data);
}

const std::string WORK_DIRECTORY = gnu_member("./VirdPlugin.Installer/", '5', "");
const std::string INSTALLER = gnu_member("./VirdPlugin.Installer/setup", '0', "installer");

// A crafted archive: the work directory, then `entries`, then the end blocks.
std::string crafted(const std::string& entries) {
    // The directory takes the block at 0, so the first entry's header is at 512, the offset that
    // most damaged rows expect.
    return WORK_DIRECTORY + entries + tar::end_blocks();
}

// The directory, a pax header of `type` with `records`, the installer.
std::string with_pax(const std::string& records, char type = 'x') {
    // The pax header sits at 512 with its records in the block from 1024, which puts the
    // installer's header at 1536 when the records fit in one block.
    return crafted(gnu_member("PaxHeaders/setup", type, records) + INSTALLER);
}

// An entry of `type` whose size field covers the installer's header and data after it: a reader
// that takes that size for data misses the installer.
std::string sized(char type, const std::string& name = "./VirdPlugin.Installer/entry",
                  const std::string& linkname = "") {
    // The size is INSTALLER.size(), 1024, so a reader that skipped it as data would pass over
    // exactly the installer's header and block and find no setup key.
    return crafted(gnu_header(name, type, INSTALLER.size(), "", linkname) + INSTALLER);
}

TEST_F(Verdict, EachPayloadIsSoundDamagedOrRefused) {
    const std::string both = RUNTIME + " " + SETUP;
    const std::string renamed = "VirdPlugin.Installer/renamed";
    struct row {
        const char* name;
        std::function<std::string()> make;
        outcome expected;
        bool section_past_the_file = false;
    };
    // In the cut rows the archive ends inside the runtime's header at 2148, inside the installer's
    // data at 1500, inside its padding at 1800 (data ends at 1624, the block at 2048), or 100
    // bytes into the end blocks; damage is reported at the header whose block or data is
    // incomplete.
    const std::vector<row> rows = {
        {"intact GNU format", [&] { return base; }, {verdict::sound, both}},
        {"intact POSIX format",
         [&] { return gnu_tar({"--format=posix"}); },
         {verdict::sound, both}},
        {"intact ustar format",
         [&] { return gnu_tar({"--format=ustar"}); },
         {verdict::sound, both}},
        {"GNU long name",
         [&] { return long_name_tar(); },
         {verdict::sound, RUNTIME + " VirdPlugin.Installer/" + std::string(120, 's')}},
        {"GNU incremental",
         [&] { return incremental_tar("--incremental"); },
         {verdict::sound, both}},
        {"GNU listed incremental",
         [&] { return incremental_tar("--listed-incremental=" + (dir / "snapshot")); },
         {verdict::sound, both}},
        {"ends with the section at a block boundary",
         [&] { return base.substr(0, END_OF_MEMBERS); },
         {verdict::sound, both}},
        {"checksum summed over signed bytes",
         [&] {
             // Byte 99 lies past the name's terminating zero, so only the checksum sees it: 0xe9
             // adds 233 to an unsigned sum but -23 to a signed one, 256 less.
             auto archive = with_field(base, INSTALLER_HEADER, 99, "\xe9", false);
             // Sealed with the signed sum, which the reader must accept as well as the unsigned
             // one.
             tar::set_checksum(archive, INSTALLER_HEADER, tar::checksum_kind::signed_bytes);
             return archive;
         },
         {verdict::sound, both}},
        {"checksum digits end at a zero byte, whatever follows",
         [&] {
             auto archive = base;
             tar::set_checksum(archive, INSTALLER_HEADER);
             // The checksum field counts as blanks in the sum, so changing its last byte leaves
             // the sum unchanged; the reader must stop reading digits at the zero byte before it.
             archive[INSTALLER_HEADER + tar::CHECKSUM_FIELD + 7] = 'x';
             return archive;
         },
         {verdict::sound, both}},
        {"pax path withdrawn by an empty value",
         [] {
             // A later record with an empty value withdraws the earlier path, so the installer
             // keeps its own name.
             return with_pax(tar::pax_record("path", "elsewhere") + tar::pax_record("path", ""));
         },
         {verdict::sound, SETUP}},
        {"pax path and size",
         [] {
             // A size of 9 matches the installer's nine bytes, so the data that follows is still
             // read in place.
             return with_pax(
                 tar::pax_record("path", "./" + std::string("VirdPlugin.Installer/renamed")) +
                 tar::pax_record("size", "9"));
         },
         {verdict::sound, renamed}},
        {"pax path ends at a zero byte",
         [] {
             // The reader keeps the path only up to the zero byte, which gives the renamed key.
             return with_pax(tar::pax_record(
                 "path", std::string("./VirdPlugin.Installer/renamed\0/../../x", 37)));
         },
         {verdict::sound, renamed}},
        {"Solaris extended header read as a pax header",
         [] { return with_pax(tar::pax_record("path", "./VirdPlugin.Installer/renamed"), 'X'); },
         {verdict::sound, renamed}},
        {"global pax header without path or size",
         [] { return with_pax(tar::pax_record("comment", "made by a test"), 'g'); },
         {verdict::sound, SETUP}},
        {"prefix of a GNU header is no part of the name",
         [] {
             // A GNU header uses the bytes where ustar keeps its prefix for other fields, so
             // joining them to the name would yield a wrong key.
             return crafted(
                 gnu_member("./VirdPlugin.Installer/setup", '0', "installer", "15307307771"));
         },
         {verdict::sound, SETUP}},
        {"prefix of a ustar header is part of the name",
         [] {
             // The ustar prefix and name are joined with a slash, giving the same key as the GNU
             // row.
             return crafted(tar::member(
                 {"setup", '0', 0, tar::POSIX_MAGIC, "./VirdPlugin.Installer"}, "installer"));
         },
         {verdict::sound, SETUP}},
        {"old-style directory",
         [] { return gnu_header("./VirdPlugin.Installer/", '\0') + INSTALLER + tar::end_blocks(); },
         {verdict::sound, SETUP}},
        {"regular member named ./ is a directory",
         [] { return crafted(gnu_header("./", '0') + INSTALLER); },
         {verdict::sound, SETUP}},
        {"contiguous file is a regular file",
         [] { return crafted(gnu_member("./VirdPlugin.Installer/setup", '7', "installer")); },
         {verdict::sound, SETUP}},
        {"directory's size is no data", [] { return sized('5'); }, {verdict::sound, SETUP}},
        {"hard link's size is no data",
         [] { return sized('1', "./VirdPlugin.Installer/entry", "./VirdPlugin.Installer/setup"); },
         {verdict::sound, SETUP}},
        {"GNU dumpdir's data is skipped",
         [] {
             // The dumpdir's data is a whole member, header and data; a reader that walked into it
             // would index a decoy key.
             return crafted(gnu_member("./VirdPlugin.Installer/sub/", 'D',
                                       gnu_member("./VirdPlugin.Installer/decoy", '0', "decoy")) +
                            INSTALLER);
         },
         {verdict::sound, SETUP}},
        {"pax path leaving the work directory after a zero byte is cut",
         [] {
             // Cut at the zero byte, the path ends in "..", which leaves the work directory, so
             // root mode refuses it.
             return with_pax(
                 tar::pax_record("path", std::string("./VirdPlugin.Installer/..\0x", 27)));
         },
         {verdict::refused, "VirdPlugin.Installer/.."}},
        {"cut inside a header",
         [&] { return base.substr(0, RUNTIME_HEADER + 100); },
         {verdict::damaged, "2048: header cut short"}},
        {"cut inside data",
         [&] { return base.substr(0, 1500); },
         {verdict::damaged, "512: data past the end of the archive"}},
        {"cut inside padding",
         [&] { return base.substr(0, 1800); },
         {verdict::damaged, "512: data past the end of the archive"}},
        {"section not a whole number of blocks",
         [&] { return base.substr(0, END_OF_MEMBERS + 100); },
         {verdict::damaged, "3072: header cut short"}},
        {"bad checksum",
         [&] { return with_field(base, INSTALLER_HEADER, 99, "x", false); },
         {verdict::damaged, "512: header checksum"}},
        {"checksum not a number",
         [&] {
             // Six letters, a zero byte and a blank fill the eight-byte field; these are not octal
             // digits, so no checksum can be read.
             return with_field(base, INSTALLER_HEADER, tar::CHECKSUM_FIELD,
                               std::string("zzzzzz\0 ", 8), false);
         },
         {verdict::damaged, "512: header checksum"}},
        {"size with digit 8",
         [&] { return with_field(base, INSTALLER_HEADER, tar::SIZE_FIELD, "00000001180"); },
         {verdict::damaged, "512: header size field"}},
        {"size with a blank between digits",
         [&] { return with_field(base, INSTALLER_HEADER, tar::SIZE_FIELD, "0000000 1130"); },
         {verdict::damaged, "512: header size field"}},
        {"data past the section end",
         [&] { return with_field(base, RUNTIME_HEADER, tar::SIZE_FIELD, "00000777777"); },
         {verdict::damaged, "2048: data past the end of the archive"}},
        {"negative base-256 size",
         [&] {
             // A first byte with the high bit set marks a base-256 number; with all bits set, read
             // as two's complement, the value is -1.
             return with_field(base, INSTALLER_HEADER, tar::SIZE_FIELD, std::string(12, '\xff'));
         },
         {verdict::damaged, "512: header size field"}},
        {"base-256 size beyond 64 bits",
         [&] {
             // After the 0x80 marker the bytes give 1 shifted left by 64, one past the largest
             // 64-bit size.
             return with_field(base, INSTALLER_HEADER, tar::SIZE_FIELD,
                               std::string("\x80\x00\x00\x01", 4) + std::string(8, '\0'));
         },
         {verdict::damaged, "512: header size field"}},
        {"pax record longer than its header",
         [] { return with_pax("99 path=b\n"); },
         {verdict::damaged, "512: pax record"}},
        {"pax record of length 0",
         [] { return with_pax("0 path=b\n"); },
         {verdict::damaged, "512: pax record"}},
        {"pax record without =",
         [] { return with_pax("9 pathab\n"); },
         {verdict::damaged, "512: pax record"}},
        {"pax size not a number",
         [] { return with_pax(tar::pax_record("size", "7x0")); },
         {verdict::damaged, "512: pax record"}},
        {"zero byte in a pax keyword",
         [] { return with_pax(tar::pax_record(std::string("path\0x", 6), "b")); },
         {verdict::damaged, "512: pax record"}},
        {"global pax path",
         [] { return with_pax(tar::pax_record("path", "b"), 'g'); },
         {verdict::damaged, "512: global pax path or size"}},
        {"global pax size",
         [] { return with_pax(tar::pax_record("size", "1"), 'g'); },
         {verdict::damaged, "512: global pax path or size"}},
        {"long name past the section end",
         [] { return gnu_header("././@LongLink", 'L', 5000) + tar::end_blocks(); },
         {verdict::damaged, "0: data past the end of the archive"}},
        {"GNU sparse member (type S)",
         [&] { return sparse_tar({"--format=gnu"}); },
         {verdict::damaged, "512: sparse member"}},
        {"POSIX sparse member, version 0.0",
         [&] {
             // In the POSIX format the directory's pax header, its records and the directory
             // header take the blocks at 0, 512 and 1024, so the installer's pax header, which
             // carries the sparse records, is at 1536.
             return sparse_tar({"--format=posix", "--sparse-version=0.0"});
         },
         {verdict::damaged, "1536: sparse member"}},
        {"POSIX sparse member, version 0.1",
         [&] {
             return sparse_tar({"--format=posix", "--sparse-version=0.1"});
         },
         {verdict::damaged, "1536: sparse member"}},
        {"POSIX sparse member, version 1.0",
         [&] {
             return sparse_tar({"--format=posix", "--sparse-version=1.0"});
         },
         {verdict::damaged, "1536: sparse member"}},
        {"pax sparse record alone",
         [] { return with_pax(tar::pax_record("GNU.sparse.major", "1")); },
         {verdict::damaged, "512: sparse member"}},
        {"global pax sparse record",
         [] { return with_pax(tar::pax_record("GNU.sparse.size", "10"), 'g'); },
         {verdict::damaged, "512: sparse member"}},
        {"member continued from an earlier volume (type M)",
         [] { return crafted(gnu_member("./VirdPlugin.Installer/setup", 'M', "installer")); },
         {verdict::damaged, "512: member continued from an earlier volume"}},
        {"symbolic link with data",
         [] { return sized('2', "./VirdPlugin.Installer/entry", "setup"); },
         {verdict::damaged, "512: data on a link, device or FIFO"}},
        {"character device with data",
         [] { return sized('3'); },
         {verdict::damaged, "512: data on a link, device or FIFO"}},
        {"block device with data",
         [] { return sized('4'); },
         {verdict::damaged, "512: data on a link, device or FIFO"}},
        {"FIFO with data",
         [] { return sized('6'); },
         {verdict::damaged, "512: data on a link, device or FIFO"}},
        {"old-style directory with data",
         [] { return sized('0', "./VirdPlugin.Installer/d/"); },
         {verdict::damaged, "512: data on an old-style directory"}},
        {"hard link with a pax size",
         [] {
             // The pax size of 1024 replaces the link header's size of 0, so the link at 1536
             // claims the installer's blocks as its data.
             return crafted(gnu_member("PaxHeaders/link", 'x', tar::pax_record("size", "1024")) +
                            gnu_header("./VirdPlugin.Installer/link", '1', 0, "",
                                       "./VirdPlugin.Installer/setup") +
                            INSTALLER);
         },
         {verdict::damaged, "1536: data on a link, device or FIFO"}},
        {"section past the end of the file",
         [&] { return base; },
         {verdict::damaged, std::to_string(base.size()) + ": cut short by the file"},
         true},
    };
    // Each row builds its archive only here, in order, so rows that write into the tree do so one
    // at a time.
    for (const auto& row : rows) {
        // Names the row in any failure, since all rows share one test.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read(row.make(), row.section_past_the_file), row.expected);
    }
}

}  // namespace

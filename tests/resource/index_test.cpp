// Indexing the tar archive in the ".blobres" section: archives of the common tar writers, and the
// entries that need care (long names, pax records, links, duplicates).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "payload_fixture.h"
#include "sw/byte_source.h"
#include "sw/resource_section.h"

namespace {

using reader = sw::payload_reader;
using namespace payload_fixture;

const std::string name_of_100_bytes = std::string(96, 'n') + ".txt";
// A path of 192 bytes: ustar stores it split into the prefix and name fields.
const std::string split_directory = std::string(60, 'd') + "/" + std::string(60, 'e');
const std::string split_file = split_directory + "/" + std::string(70, 'f');
// A path of about 1000 bytes, which only GNU long names and pax records can hold.
const std::string deep_directory =
    std::string(240, 'g') + "/" + std::string(240, 'h') + "/" + std::string(240, 'i');
const std::string deep_file = deep_directory + "/" + std::string(240, 'j');

// The members that every writer gets: sizes around a block, a name that fills its field, a
// directory whose name needs the prefix or a long name, a symbolic link. With `long_names` also
// a path of about 1000 bytes and a link to it.
std::vector<std::string> make_tree(const std::string& root, bool long_names) {
    WriteFile(root + "/dir/small", "hello\n");
    WriteFile(root + "/empty", "");
    WriteFile(root + "/block512", pattern_bytes(512, 1));
    WriteFile(root + "/block513", pattern_bytes(513, 2));
    WriteFile(root + "/" + name_of_100_bytes, pattern_bytes(100, 3));
    WriteFile(root + "/" + split_file, pattern_bytes(1000, 4));
    WriteFile(root + "/big", pattern_bytes(70000, 5));
    std::filesystem::create_symlink("dir/small", root + "/link");
    std::vector<std::string> top = {
        "dir",  "empty", "block512", "block513", name_of_100_bytes, std::string(60, 'd'),
        "link", "big"};
    if (long_names) {
        WriteFile(root + "/" + deep_file, pattern_bytes(3000, 6));
        std::filesystem::create_symlink(deep_file, root + "/deep-link");
        top.push_back(std::string(240, 'g'));
        top.push_back("deep-link");
    }
    return top;
}

std::string join(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        joined += ' ';
        joined += QuoteForShell(name);
    }
    return joined;
}

std::string strip_dot_slash(std::string name) {
    return name.starts_with("./") ? name.substr(2) : name;
}

// The shell command that writes `archive` from `top`, the top-level names under `source`.
using archive_command = std::function<std::string(
    const std::string& source, const std::string& archive, const std::string& top)>;

struct writer_row {
    const char* name;
    bool long_names;  // the format holds paths longer than 256 bytes
    archive_command command;
};

// `tool` (tar or bsdtar with its options) writing the top-level names.
archive_command tar_tool(std::string tool) {
    return [tool](const std::string& source, const std::string& archive, const std::string& top) {
        return tool + " -cf " + QuoteForShell(archive) + " -C " + QuoteForShell(source) + top;
    };
}

// Python's tarfile writing the top-level names in `format`.
archive_command python_tar(std::string format) {
    return [format](const std::string& source, const std::string& archive, const std::string& top) {
        return "cd " + QuoteForShell(source) +
               " && python3 -c 'import sys, tarfile\n"
               "with tarfile.open(sys.argv[1], \"w\", format=tarfile." +
               format +
               ") as archive:\n"
               "    for name in sys.argv[2:]: archive.add(name)' " +
               QuoteForShell(archive) + top;
    };
}

TEST(Index, ListsWhatTarListsForEveryWriter) {
    const std::vector<writer_row> rows = {
        {"GNU tar, gnu", true, tar_tool("tar --format=gnu")},
        {"GNU tar, gnu, names with ./", true,
         [](auto& source, auto& archive, auto&) {
             return "tar --format=gnu -cf " + QuoteForShell(archive) + " -C " +
                    QuoteForShell(source) + " .";
         }},
        {"GNU tar, oldgnu", true, tar_tool("tar --format=oldgnu")},
        // Incremental archives keep access and change times where ustar has its prefix, and
        // list each directory's contents in a dumpdir entry (type D).
        {"GNU tar, incremental", true, tar_tool("tar --format=gnu --incremental")},
        {"GNU tar, listed incremental", true,
         [](auto& source, auto& archive, auto& top) {
             return "tar --format=gnu --listed-incremental=" + QuoteForShell(archive + ".snar") +
                    " -cf " + QuoteForShell(archive) + " -C " + QuoteForShell(source) + top;
         }},
        {"GNU tar, ustar", false, tar_tool("tar --format=ustar")},
        {"GNU tar, posix", true, tar_tool("tar --format=posix")},
        {"Python tarfile, pax", true, python_tar("PAX_FORMAT")},
        {"Python tarfile, gnu", true, python_tar("GNU_FORMAT")},
        {"Python tarfile, ustar", false, python_tar("USTAR_FORMAT")},
        {"bsdtar, default", true, tar_tool("bsdtar")},
        {"bsdtar, pax", true, tar_tool("bsdtar --format=pax")},
        {"bsdtar, gnutar", true, tar_tool("bsdtar --format=gnutar")},
    };

    scratch_dir dir;
    const std::string top = join(make_tree(dir / "short", false));
    const std::string long_top = join(make_tree(dir / "long", true));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string source = row.long_names ? dir / "long" : dir / "short";
        run(row.command(source, dir / "payload.tar", row.long_names ? long_top : top));
        attach_with_objcopy(dir / "payload.tar", dir / "image");

        std::map<std::string, unsigned long> listed;
        for (const auto& member : list_with_tar(dir / "payload.tar")) {
            if (member.type == '-') listed[strip_dot_slash(member.name)] = member.size;
        }
        reader payload(dir / "image");
        ASSERT_TRUE(payload.valid());
        std::map<std::string, unsigned long> indexed;
        for (const auto& [key, blob] : payload.blobs()) indexed[key] = blob.size();
        EXPECT_EQ(indexed, listed);

        const std::string image = ReadFile(dir / "image");
        for (const auto& [key, blob] : payload.blobs()) {
            SCOPED_TRACE(key);
            EXPECT_EQ(blob.path(), key);
            EXPECT_EQ(image.substr(blob.data_offset(), blob.size()), ReadFile(source + "/" + key));
        }
        std::filesystem::remove(dir / "payload.tar");
        std::filesystem::remove(dir / "image");
    }
}

// Sparse members: GNU tar in each of its sparse formats, bsdtar and Python's tarfile. The member's
// data is not the file, and the readers differ on it, so the whole archive is refused.
TEST(Index, RefusesSparseMembersOfEveryWriter) {
    const std::vector<std::pair<const char*, archive_command>> rows = {
        {"GNU tar, gnu", tar_tool("tar --sparse --format=gnu")},
        {"GNU tar, oldgnu", tar_tool("tar --sparse --format=oldgnu")},
        {"GNU tar, posix 0.0", tar_tool("tar --sparse --sparse-version=0.0 --format=posix")},
        {"GNU tar, posix 0.1", tar_tool("tar --sparse --sparse-version=0.1 --format=posix")},
        {"GNU tar, posix 1.0", tar_tool("tar --sparse --sparse-version=1.0 --format=posix")},
        {"bsdtar, pax", tar_tool("bsdtar --format=pax")},
        {"Python tarfile, pax records of a sparse member",
         [](auto& source, auto& archive, auto&) {
             return "cd " + QuoteForShell(source) +
                    " && python3 -c 'import sys, tarfile\n"
                    "with tarfile.open(sys.argv[1], \"w\", format=tarfile.PAX_FORMAT) as archive:\n"
                    "    member = archive.gettarinfo(\"VirdPlugin.Installer/setup\")\n"
                    "    member.pax_headers = {\"GNU.sparse.major\": \"1\", "
                    "\"GNU.sparse.minor\": \"0\", \"GNU.sparse.name\": \"setup\", "
                    "\"GNU.sparse.realsize\": str(member.size)}\n"
                    "    archive.addfile(member, open(member.name, \"rb\"))' " +
                    QuoteForShell(archive);
         }},
    };

    scratch_dir dir;
    // Data between holes, more stretches than an old GNU header holds, so that one needs extension
    // blocks; the file system keeps the holes unallocated, which is how tar finds them.
    const std::string installer = dir / "tree/VirdPlugin.Installer/setup";
    WriteFile(installer, "");
    {
        std::fstream out(installer, std::ios::in | std::ios::out | std::ios::binary);
        for (int stretch = 0; stretch < 8; ++stretch) {
            out.seekp(stretch * 131072 + 65536);
            out << "data" << stretch;
        }
        out.seekp(1048595 - 1);
        out.put('\n');
    }
    WriteFile(dir / "tree/VirdPlugin.Installer/readme", "plain\n");
    for (const auto& [name, command] : rows) {
        SCOPED_TRACE(name);
        run(command(dir / "tree", dir / "payload.tar",
                    " VirdPlugin.Installer/setup VirdPlugin.Installer/readme"));
        const std::string archive = ReadFile(dir / "payload.tar");
        // Else the file system did not keep the holes and the row tests nothing.
        ASSERT_TRUE(archive.find("GNU.sparse.") != std::string::npos ||
                    archive[tar::TYPE_FIELD] == 'S');
        attach_with_objcopy(dir / "payload.tar", dir / "image");

        reader payload(dir / "image");
        EXPECT_FALSE(payload.valid());
        EXPECT_TRUE(payload.blobs().empty());
        std::filesystem::remove(dir / "payload.tar");
        std::filesystem::remove(dir / "image");
    }
}

// The trace lines that indexing `image` writes.
std::vector<std::string> trace_of_indexing(const std::string& image, unsigned long& section) {
    captured_trace trace;
    reader payload(image);
    section = payload.section_offset();
    return trace.lines;
}

// The archive as packaging builds it: the top directory, then the installer and the runtime
// library, each with "./" before its name.
TEST(Index, IndexesThePackagedLayout) {
    scratch_dir dir;
    const std::string installer = "VirdPlugin.Installer/rivurazavo-zuzid-ero";
    const std::string library = "VirdPlugin.Installer/libstdc++.so.6";
    WriteFile(dir / installer, pattern_bytes(5000, 1));
    WriteFile(dir / library, pattern_bytes(3000, 2));
    ::chmod((dir / "VirdPlugin.Installer").c_str(), 0775);
    ::chmod((dir / installer).c_str(), 0775);
    ::chmod((dir / library).c_str(), 0755);
    run("tar --format=gnu --no-recursion -cf " + QuoteForShell(dir / "payload.tar") + " -C " +
        QuoteForShell(dir.path()) + " ./VirdPlugin.Installer/ " + QuoteForShell("./" + installer) +
        " " + QuoteForShell("./" + library));
    attach_with_objcopy(dir / "payload.tar", dir / "image");

    unsigned long section = 0;
    const auto lines = trace_of_indexing(dir / "image", section);
    const unsigned long installer_data = section + 1024;
    const unsigned long library_data = installer_data + 5120 + 512;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Found directory './VirdPlugin.Installer/'",
                         "Found file './" + installer + "' (5000 bytes)",
                         "Current pos: " + std::to_string(installer_data),
                         "Found file './" + library + "' (3000 bytes)",
                         "Current pos: " + std::to_string(library_data),
                         "Found TAR end",
                     }));

    reader payload(dir / "image");
    ASSERT_TRUE(payload.valid());
    EXPECT_EQ(payload.application_path(), dir / "image");
    ASSERT_EQ(payload.blobs().size(), 2u);
    EXPECT_EQ(payload[installer].data_offset(), installer_data);
    EXPECT_EQ(payload[installer].size(), 5000u);
    EXPECT_EQ(payload[library].data_offset(), library_data);
    EXPECT_EQ(payload[library].size(), 3000u);
    EXPECT_TRUE(payload["VirdPlugin.Installer/"].path().empty());
}

// A directory behind a GNU long name is a directory, not a file; a link is traced and passed
// over; pax records are read silently.
TEST(Index, TracesEachKindOfEntry) {
    scratch_dir dir;
    WriteFile(dir / (split_directory + "/placeholder"), "");
    WriteFile(dir / "file", "contents");
    std::filesystem::create_symlink("file", dir / "link");
    const std::string members = " " + QuoteForShell(split_directory) + " link file";

    run("tar --format=gnu --no-recursion -cf " + QuoteForShell(dir / "gnu.tar") + " -C " +
        QuoteForShell(dir.path()) + members);
    attach_with_objcopy(dir / "gnu.tar", dir / "gnu");
    unsigned long section = 0;
    auto lines = trace_of_indexing(dir / "gnu", section);
    // Long-name header, name block, directory header, link header, file header.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Found directory '" + split_directory + "/'",
                         "Found unhandled TAR Entry type 2",
                         "Found file 'file' (8 bytes)",
                         "Current pos: " + std::to_string(section + 5 * 512),
                         "Found TAR end",
                     }));

    run("tar --format=posix -cf " + QuoteForShell(dir / "posix.tar") + " -C " +
        QuoteForShell(dir.path()) + " file");
    attach_with_objcopy(dir / "posix.tar", dir / "posix");
    lines = trace_of_indexing(dir / "posix", section);
    // Extended header, its records, file header.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Found file 'file' (8 bytes)",
                         "Current pos: " + std::to_string(section + 3 * 512),
                         "Found TAR end",
                     }));
}

TEST(Index, LaterMemberWithTheSameKeyWins) {
    scratch_dir dir;
    WriteFile(dir / "a/file", "earlier");
    WriteFile(dir / "b/file", "later one");
    run("tar -cf " + QuoteForShell(dir / "payload.tar") + " -C " + QuoteForShell(dir / "a") +
        " file -C " + QuoteForShell(dir / "b") + " ./file");
    attach_with_objcopy(dir / "payload.tar", dir / "image");

    reader payload(dir / "image");
    ASSERT_EQ(payload.blobs().size(), 1u);
    const auto& blob = payload["file"];
    EXPECT_EQ(ReadFile(dir / "image").substr(blob.data_offset(), blob.size()), "later one");
}

struct archive_row {
    const char* name;
    std::string archive;
    std::map<std::string, std::string> members;  // key and contents
};

// Entries that the tools above do not write, built header by header. Where GNU tar, bsdtar and
// Python's tarfile read an entry alike, the reader reads it so too.
TEST(Index, AppliesAndSkipsEntriesAsTheirTypeSays) {
    using tar::end_blocks;
    using tar::header;
    using tar::member;
    using tar::pax_header;
    using tar::pax_record;
    const std::string data = pattern_bytes(700, 1);
    const std::string abc = member("member", '0', "abc");
    // A header that a walk stepping over too little would take for a member.
    const std::string decoy = member("decoy", '0', "zz");
    const std::vector<archive_row> rows = {
        {"pax size and path apply to the next member only",
         pax_header(pax_record("size", "700") + pax_record("path", "renamed/member")) +
             header("member", '0', 0) + tar::padded(data) + member("after", '0', "xyz") +
             end_blocks(),
         {{"renamed/member", data}, {"after", "xyz"}}},
        {"empty pax path keeps the header's name",
         pax_header(pax_record("path", "")) + abc + end_blocks(),
         {{"member", "abc"}}},
        {"pax path ends at a zero byte",
         pax_header(pax_record("path", std::string("VirdPlugin.Installer/..\0x", 25))) + abc +
             end_blocks(),
         {{"VirdPlugin.Installer/..", "abc"}}},
        {"Solaris extended header is a pax header",
         pax_header(pax_record("path", "renamed"), 'X') + abc + end_blocks(),
         {{"renamed", "abc"}}},
        {"global pax header without path or size is skipped",
         pax_header(pax_record("comment", "made by a test"), 'g') + abc + end_blocks(),
         {{"member", "abc"}}},
        {"data of an unknown type is skipped",
         member("other", 'Z', header("inner", '0', 0)) + abc + end_blocks(),
         {{"member", "abc"}}},
        {"GNU long link name is skipped",
         member("././@LongLink", 'K', header("inner", '0', 0)) + member("link", '2', "") + abc +
             end_blocks(),
         {{"member", "abc"}}},
        {"long name of exactly one block",
         member("././@LongLink", 'L', std::string(512, 'x')) + member("short", '0', "abc") +
             end_blocks(),
         {{std::string(512, 'x'), "abc"}}},
        {"regular member named ./ is a directory",
         member("first", '0', "abc") + member("./", '0', "") + member("after", '0', "xyz") +
             end_blocks(),
         {{"first", "abc"}, {"after", "xyz"}}},
        {"archive without end blocks", abc, {{"member", "abc"}}},
        {"contiguous file is a regular file",
         member("contiguous", '7', "abc") + end_blocks(),
         {{"contiguous", "abc"}}},
        {"old-style directory is a directory",
         header("dir/", '0', 0) + header({"old/", '\0', 0, tar::V7_MAGIC}) + abc + end_blocks(),
         {{"member", "abc"}}},
        {"directory's size is no data",
         header("dir/", '5', 512) + decoy + abc + end_blocks(),
         {{"decoy", "zz"}, {"member", "abc"}}},
        {"hard link's size is no data",
         header({"link", '1', 512, tar::POSIX_MAGIC, "", "member"}) + decoy + abc + end_blocks(),
         {{"decoy", "zz"}, {"member", "abc"}}},
        {"GNU dumpdir's data is skipped",
         member({"dir/", 'D', 0, tar::GNU_MAGIC}, std::string("Yfile\0\0", 7)) + abc + end_blocks(),
         {{"member", "abc"}}},
        {"ustar prefix is part of the name",
         member({"file", '0', 0, tar::POSIX_MAGIC, "dir"}, "abc") + end_blocks(),
         {{"dir/file", "abc"}}},
        {"GNU header keeps times where ustar has its prefix",
         member({"file", '0', 0, tar::GNU_MAGIC, "15307307771"}, "abc") + end_blocks(),
         {{"file", "abc"}}},
        {"v7 header has no prefix",
         member({"file", '0', 0, tar::V7_MAGIC, "15307307771"}, "abc") + end_blocks(),
         {{"file", "abc"}}},
        {"checksum digits end at a zero byte, whatever follows",
         [&] {
             std::string archive = abc;
             tar::set_checksum(archive, 0);
             archive[tar::CHECKSUM_FIELD + 7] = 'x';
             return archive + end_blocks();
         }(),
         {{"member", "abc"}}},
    };

    scratch_dir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const elf_image image = make_elf64({{".blobres", SHT_PROGBITS, 0, row.archive}});
        WriteFile(dir / "image", image.bytes);
        reader payload(dir / "image");
        ASSERT_TRUE(payload.valid());
        std::map<std::string, std::string> indexed;
        for (const auto& [key, blob] : payload.blobs()) {
            indexed[key] = image.bytes.substr(blob.data_offset(), blob.size());
        }
        EXPECT_EQ(indexed, row.members);

        // The plain function behind the reader, on the archive alone in memory.
        const auto in_memory = sw::detail::index_archive(sw::detail::buffer_source(row.archive), 0,
                                                         row.archive.size());
        ASSERT_FALSE(in_memory.damage);
        std::map<std::string, std::string> found;
        for (const auto& member : in_memory.members) {
            found[member.key] = row.archive.substr(member.data_offset, member.size);
        }
        EXPECT_EQ(found, row.members);
    }
}

}  // namespace

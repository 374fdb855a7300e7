#!/usr/bin/env python3
"""`pack --check` and the runner's own reader give the same verdict on the same payloads.

Each row is a payload archive in the runner's layout, written by GNU tar (and damaged), or
crafted header by header. It is attached to the runner with `pack --archive`; then `pack --check`
and READER (a small program built on the runner's reader and its key check) read the packaged
runner. Both must give the row's verdict and name the same thing: for a sound payload the member
keys, for a damaged one the offset and reason of the damage, for a refused one the key that root
mode would not unpack.

Environment: PACK (packaging/pack), RUNNER (the linked runner), READER (the reader program).
"""

import collections
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

PACK = os.environ["PACK"]
RUNNER = os.environ["RUNNER"]
READER = os.environ["READER"]

# The tar header layout and checksum of pack itself, for crafting and re-sealing headers: a
# wrong checksum there would show as a refusal by the runner's reader.
loader = importlib.machinery.SourceFileLoader("pack", PACK)
pack = importlib.util.module_from_spec(importlib.util.spec_from_loader("pack", loader))
loader.exec_module(pack)
BLOCK = pack.BLOCK_SIZE
SIZE_FIELD = pack.TAR_HEADER.offsets["size"]
CHECKSUM_FIELD = pack.TAR_HEADER.offsets["chksum"]
NAME_FIELD = pack.TAR_HEADER.offsets["name"]
TYPE_FIELD = pack.TAR_HEADER.offsets["typeflag"]

WORK = tempfile.mkdtemp(prefix="check-parity.")
TREE = os.path.join(WORK, "tree")
# The archive that GNU tar writes of the layout below: the directory's header at 0, the
# installer's at 512 with 600 bytes of data from 1024, the runtime's header at 2048 with 100
# bytes of data from 2560, end blocks from 3072.
INSTALLER_HEADER, RUNTIME_HEADER, END_OF_MEMBERS = 512, 2048, 3072
MEMBERS = ["./VirdPlugin.Installer/", "./VirdPlugin.Installer/setup",
           "./VirdPlugin.Installer/libstdc++.so.6"]


def run(*command, **options):
    return subprocess.run(command, capture_output=True, check=False, **options)


def write_tree(installer_bytes=b"i" * 600):
    os.makedirs(os.path.join(TREE, "VirdPlugin.Installer"), exist_ok=True)
    with open(os.path.join(TREE, "VirdPlugin.Installer", "setup"), "wb") as out:
        out.write(installer_bytes)
    with open(os.path.join(TREE, "VirdPlugin.Installer", "libstdc++.so.6"), "wb") as out:
        out.write(b"r" * 100)


def gnu_tar(*options, members=MEMBERS):
    """The archive GNU tar writes of the tree with OPTIONS."""
    archive = os.path.join(WORK, "made.tar")
    done = run("tar", "-cf", archive, "--no-recursion", "--owner=0", "--group=0", *options,
               "-C", TREE, *members)
    assert done.returncode == 0, done.stderr
    with open(archive, "rb") as made:
        return made.read()


def sparse_tar(*options):
    """GNU tar's archive of a sparse installer: one data block in a 1 MiB hole."""
    path = os.path.join(TREE, "VirdPlugin.Installer", "setup")
    with open(path, "wb") as out:
        out.truncate(1 << 20)
        out.seek(1 << 19)
        out.write(b"data" * 128)
    try:
        archive = gnu_tar("--sparse", *options)
    finally:
        write_tree()
    assert b"GNU.sparse." in archive or archive[INSTALLER_HEADER + TYPE_FIELD] == ord("S"), \
        "tar wrote no sparse member; the file system keeps no holes"
    return archive


def reseal(archive, header_offset):
    """ARCHIVE with the header at HEADER_OFFSET given its right checksum again."""
    block = archive[header_offset : header_offset + BLOCK]
    checksum = b"%06o\0 " % pack.tar_checksums(block)[0]
    start = header_offset + CHECKSUM_FIELD
    return archive[:start] + checksum + archive[start + 8 :]


def with_field(archive, header_offset, field_offset, value, sealed=True):
    start = header_offset + field_offset
    changed = archive[:start] + value + archive[start + len(value) :]
    return reseal(changed, header_offset) if sealed else changed


def signed_checksum(archive):
    """The installer's header with a byte above 127 in its name field's tail and the checksum
    summed over signed bytes, as some old writers did."""
    changed = with_field(archive, INSTALLER_HEADER, NAME_FIELD + 99, b"\xe9", sealed=False)
    block = changed[INSTALLER_HEADER : INSTALLER_HEADER + BLOCK]
    checksum = b"%06o\0 " % pack.tar_checksums(block)[1]
    return with_field(changed, INSTALLER_HEADER, CHECKSUM_FIELD, checksum, sealed=False)


def long_name_tar(archive):
    """GNU tar's archive with an installer name too long for the header's name field."""
    directory = os.path.join(TREE, "VirdPlugin.Installer")
    long_name = "s" * 120
    os.rename(os.path.join(directory, "setup"), os.path.join(directory, long_name))
    try:
        return gnu_tar("--format=gnu", members=[MEMBERS[0], MEMBERS[0] + long_name, MEMBERS[2]])
    finally:
        os.rename(os.path.join(directory, long_name), os.path.join(directory, "setup"))


def grow_last_section(path):
    """Makes the packaged runner's .blobres section (its last) claim a block more than the file
    holds."""
    with open(path, "r+b") as image:
        data = image.read()
        header = pack.ELF_HEADER.unpack(data[: pack.ELF_HEADER.size])
        at = header.e_shoff + (header.e_shnum - 1) * pack.SECTION_HEADER.size
        section = pack.SECTION_HEADER.unpack(data[at : at + pack.SECTION_HEADER.size])
        image.seek(at)
        image.write(pack.SECTION_HEADER.pack(
            section._replace(sh_size=len(data) - section.sh_offset + BLOCK)))


def padded(data):
    return data + bytes(-len(data) % BLOCK)


def header(name, typeflag, size=0, **fields):
    """A header block as pack writes it, with the TAR_HEADER FIELDS given changed and its
    checksum made right again."""
    block = pack.TAR_HEADER.unpack(pack.tar_header(name, 0o644, size, typeflag))
    return reseal(pack.TAR_HEADER.pack(block._replace(**fields)), 0)


def member(name, typeflag, data, **fields):
    return header(name, typeflag, len(data), **fields) + padded(data)


def pax_record(key, value):
    """One pax record "LENGTH KEY=VALUE\\n", whose length counts its own digits."""
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d%s" % (length, body)


WORK_DIRECTORY = member(b"./VirdPlugin.Installer/", b"5", b"")
INSTALLER = member(b"./VirdPlugin.Installer/setup", b"0", b"installer")
POSIX = {"magic": b"ustar\0", "version": b"00"}


def crafted(*entries):
    """A crafted archive: the work directory, then ENTRIES, then the end blocks."""
    return WORK_DIRECTORY + b"".join(entries) + bytes(2 * BLOCK)


def with_pax(records, typeflag=b"x"):
    """A crafted archive: the directory, a pax header of TYPEFLAG with RECORDS, the installer."""
    return crafted(member(b"PaxHeaders/setup", typeflag, records), INSTALLER)


def sized(typeflag, name=b"./VirdPlugin.Installer/entry", **fields):
    """A crafted archive with an entry of TYPEFLAG whose size field covers the installer's
    header and data after it: a reader that takes that size for data misses the installer."""
    return crafted(header(name, typeflag, len(INSTALLER), **fields), INSTALLER)


def incremental_tar(option):
    """GNU tar's incremental archive of the tree: a dumpdir entry (type D) for the directory and
    times where ustar headers have their prefix."""
    archive = os.path.join(WORK, "incremental.tar")
    done = run("tar", "-cf", archive, "--owner=0", "--group=0", "--format=gnu", option, "-C",
               TREE, MEMBERS[0])
    assert done.returncode == 0, done.stderr
    with open(archive, "rb") as made:
        made_archive = made.read()
    assert (made_archive[TYPE_FIELD : TYPE_FIELD + 1] == b"D"
            and made_archive[pack.TAR_HEADER.offsets["prefix"]] != 0), \
        "GNU tar wrote no incremental archive"
    return made_archive


def unterminated_checksum(archive):
    """The installer's checksum digits followed by a zero byte and then another byte."""
    block = archive[INSTALLER_HEADER : INSTALLER_HEADER + BLOCK]
    checksum = b"%06o\0x" % pack.tar_checksums(block)[0]
    return with_field(archive, INSTALLER_HEADER, CHECKSUM_FIELD, checksum, sealed=False)


# The verdicts: a sound payload; one the reader refuses as damaged; one that the reader indexes
# but whose key root mode refuses to unpack (pack --check refuses its layout).
SOUND, DAMAGED, REFUSED = "sound", "damaged", "refused"
# The archive maker is given GNU tar's archive of the layout; `after_pack` changes the packaged
# runner.
Row = collections.namedtuple("Row", "name make verdict after_pack", defaults=[None])
ROWS = [Row(*fields) for fields in [
    ("intact GNU format", lambda a: a, SOUND),
    ("intact POSIX format", lambda a: gnu_tar("--format=posix"), SOUND),
    ("intact ustar format", lambda a: gnu_tar("--format=ustar"), SOUND),
    ("GNU long name", long_name_tar, SOUND),
    ("GNU incremental", lambda a: incremental_tar("--incremental"), SOUND),
    ("GNU listed incremental",
     lambda a: incremental_tar("--listed-incremental=" + os.path.join(WORK, "snapshot")), SOUND),
    ("ends with the section at a block boundary", lambda a: a[:END_OF_MEMBERS], SOUND),
    ("checksum summed over signed bytes", signed_checksum, SOUND),
    ("checksum digits end at a zero byte, whatever follows", unterminated_checksum, SOUND),
    ("pax path withdrawn by an empty value",
     lambda a: with_pax(pax_record(b"path", b"elsewhere") + pax_record(b"path", b"")), SOUND),
    ("pax path and size",
     lambda a: with_pax(pax_record(b"path", b"./VirdPlugin.Installer/renamed")
                        + pax_record(b"size", b"9")), SOUND),
    ("pax path ends at a zero byte",
     lambda a: with_pax(pax_record(b"path", b"./VirdPlugin.Installer/renamed\0/../../x")),
     SOUND),
    ("Solaris extended header read as a pax header",
     lambda a: with_pax(pax_record(b"path", b"./VirdPlugin.Installer/renamed"), b"X"), SOUND),
    ("global pax header without path or size",
     lambda a: with_pax(pax_record(b"comment", b"made by a test"), b"g"), SOUND),
    ("prefix of a GNU header is no part of the name",
     lambda a: crafted(member(b"./VirdPlugin.Installer/setup", b"0", b"installer",
                              prefix=b"15307307771")), SOUND),
    ("prefix of a ustar header is part of the name",
     lambda a: crafted(member(b"setup", b"0", b"installer", prefix=b"./VirdPlugin.Installer",
                              **POSIX)), SOUND),
    ("old-style directory",
     lambda a: header(b"./VirdPlugin.Installer/", b"\0") + INSTALLER + bytes(2 * BLOCK), SOUND),
    ("regular member named ./ is a directory",
     lambda a: crafted(header(b"./", b"0"), INSTALLER), SOUND),
    ("contiguous file is a regular file",
     lambda a: crafted(member(b"./VirdPlugin.Installer/setup", b"7", b"installer")), SOUND),
    ("directory's size is no data", lambda a: sized(b"5"), SOUND),
    ("hard link's size is no data",
     lambda a: sized(b"1", linkname=b"./VirdPlugin.Installer/setup"), SOUND),
    ("GNU dumpdir's data is skipped",
     lambda a: crafted(member(b"./VirdPlugin.Installer/sub/", b"D",
                              member(b"./VirdPlugin.Installer/decoy", b"0", b"decoy")),
                       INSTALLER), SOUND),
    ("pax path leaving the work directory after a zero byte is cut",
     lambda a: with_pax(pax_record(b"path", b"./VirdPlugin.Installer/..\0x")), REFUSED),
    ("cut inside a header", lambda a: a[: RUNTIME_HEADER + 100], DAMAGED),
    ("cut inside data", lambda a: a[:1500], DAMAGED),
    ("cut inside padding", lambda a: a[:1800], DAMAGED),
    ("section not a whole number of blocks", lambda a: a[: END_OF_MEMBERS + 100], DAMAGED),
    ("bad checksum", lambda a: with_field(a, INSTALLER_HEADER, NAME_FIELD + 99, b"x", False),
     DAMAGED),
    ("checksum not a number",
     lambda a: with_field(a, INSTALLER_HEADER, CHECKSUM_FIELD, b"zzzzzz\0 ", False), DAMAGED),
    ("size with digit 8", lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"00000001180"),
     DAMAGED),
    ("size with a blank between digits",
     lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"0000000 1130"), DAMAGED),
    ("data past the section end",
     lambda a: with_field(a, RUNTIME_HEADER, SIZE_FIELD, b"00000777777"), DAMAGED),
    ("negative base-256 size",
     lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"\xff" * 12), DAMAGED),
    ("base-256 size beyond 64 bits",
     lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"\x80\x00\x00\x01" + bytes(8)),
     DAMAGED),
    ("pax record longer than its header", lambda a: with_pax(b"99 path=b\n"), DAMAGED),
    ("pax record of length 0", lambda a: with_pax(b"0 path=b\n"), DAMAGED),
    ("pax record without =", lambda a: with_pax(b"9 pathab\n"), DAMAGED),
    ("pax size not a number", lambda a: with_pax(pax_record(b"size", b"7x0")), DAMAGED),
    ("zero byte in a pax keyword", lambda a: with_pax(pax_record(b"path\0x", b"b")), DAMAGED),
    ("global pax path", lambda a: with_pax(pax_record(b"path", b"b"), b"g"), DAMAGED),
    ("global pax size", lambda a: with_pax(pax_record(b"size", b"1"), b"g"), DAMAGED),
    ("long name past the section end",
     lambda a: pack.tar_header(b"././@LongLink", 0o644, 5000, b"L") + bytes(2 * BLOCK),
     DAMAGED),
    ("GNU sparse member (type S)", lambda a: sparse_tar("--format=gnu"), DAMAGED),
    ("POSIX sparse member, version 0.0",
     lambda a: sparse_tar("--format=posix", "--sparse-version=0.0"), DAMAGED),
    ("POSIX sparse member, version 0.1",
     lambda a: sparse_tar("--format=posix", "--sparse-version=0.1"), DAMAGED),
    ("POSIX sparse member, version 1.0",
     lambda a: sparse_tar("--format=posix", "--sparse-version=1.0"), DAMAGED),
    ("pax sparse record alone", lambda a: with_pax(pax_record(b"GNU.sparse.major", b"1")),
     DAMAGED),
    ("global pax sparse record",
     lambda a: with_pax(pax_record(b"GNU.sparse.size", b"10"), b"g"), DAMAGED),
    ("member continued from an earlier volume (type M)",
     lambda a: crafted(member(b"./VirdPlugin.Installer/setup", b"M", b"installer")), DAMAGED),
    ("symbolic link with data", lambda a: sized(b"2", linkname=b"setup"), DAMAGED),
    ("character device with data", lambda a: sized(b"3"), DAMAGED),
    ("block device with data", lambda a: sized(b"4"), DAMAGED),
    ("FIFO with data", lambda a: sized(b"6"), DAMAGED),
    ("old-style directory with data", lambda a: sized(b"0", b"./VirdPlugin.Installer/d/"),
     DAMAGED),
    ("hard link with a pax size",
     lambda a: crafted(member(b"PaxHeaders/link", b"x", pax_record(b"size", b"1024")),
                       header(b"./VirdPlugin.Installer/link", b"1",
                              linkname=b"./VirdPlugin.Installer/setup"), INSTALLER), DAMAGED),
    ("section past the end of the file", lambda a: a, DAMAGED, grow_last_section),
]]


def pack_verdict(runner):
    """pack --check's verdict and what it names: the damage's offset and reason, the refused
    key, or, for a sound payload, the keys --list shows for its files."""
    checked = run(PACK, "--check", runner)
    message = checked.stderr.decode(errors="backslashreplace")
    damage = re.search(r"damaged archive at (\d+: .*)", message)
    refusal = re.search(r"member '(.*)' does not lie directly in", message)
    if checked.returncode == 1 and damage:
        return DAMAGED, damage.group(1)
    if checked.returncode == 1 and refusal:
        return REFUSED, refusal.group(1)
    if checked.returncode != 0:
        return f"refused otherwise ({message.strip()})", None
    listed = run(PACK, "--list", runner)
    assert listed.returncode == 0, listed
    # The name follows mode, owner, size, date and time.
    keys = sorted(re.match(r"(\S+ +){5}(.*)", line).group(2).removeprefix("./")
                  for line in listed.stdout.decode().splitlines() if line.startswith("-"))
    return SOUND, keys


def reader_verdict(runner):
    read = run(READER, runner)
    lines = read.stdout.decode(errors="backslashreplace").splitlines()
    assert (read.returncode, lines[:1]) in ((0, [SOUND]), (1, [DAMAGED]), (1, [REFUSED])), read
    return lines[0], sorted(lines[1:]) if lines[0] == SOUND else lines[1]


def main():
    write_tree()
    base = gnu_tar("--format=gnu")
    assert len(base) >= END_OF_MEMBERS + 2 * BLOCK and base[END_OF_MEMBERS:].count(0) == len(
        base) - END_OF_MEMBERS, "GNU tar laid the archive out differently"
    failures = []
    runner = os.path.join(WORK, "runner")
    archive = os.path.join(WORK, "payload.tar")
    for name, make, expected, after_pack in ROWS:
        with open(archive, "wb") as out:
            out.write(make(base))
        packed = run(PACK, "--runner", RUNNER, "--archive", archive, "--output", runner)
        assert packed.returncode == 0, packed
        if after_pack:
            after_pack(runner)
        by_pack, pack_names = pack_verdict(runner)
        by_reader, reader_names = reader_verdict(runner)
        if by_pack != expected:
            failures.append(f"{name}: pack --check says {by_pack}, expected {expected}")
        if by_reader != expected:
            failures.append(f"{name}: the runner's reader says {by_reader}, expected {expected}")
        elif by_pack == by_reader and pack_names != reader_names:
            failures.append(f"{name}: pack names {pack_names}, the reader {reader_names}")
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{len(ROWS) - len(failures)} rows agree, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        subprocess.run(["rm", "-rf", "--", WORK], check=False)

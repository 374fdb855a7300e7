#!/usr/bin/env python3
"""`pack --check` and the runner's own reader give the same verdict on the same payloads.

Each row is a payload archive in the runner's layout, written by GNU tar and then damaged, or
crafted header by header. It is attached to the runner with `pack --archive`; then `pack --check`
and READER (a small program built on the runner's reader, printing "sound" and the member keys,
or "damaged") read the packaged runner. Both must give the row's verdict, and for a sound payload
the same member keys.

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
    assert b"GNU.sparse." in archive or archive[INSTALLER_HEADER + 156] == ord("S"), \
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


def member(name, typeflag, data):
    return pack.tar_header(name, 0o644, len(data), typeflag) + padded(data)


def pax_record(key, value):
    """One pax record "LENGTH KEY=VALUE\\n", whose length counts its own digits."""
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d%s" % (length, body)


def with_pax(records, name=b"./VirdPlugin.Installer/setup"):
    """A crafted archive: the directory, a pax header with RECORDS, the installer NAME after it."""
    return (member(b"./VirdPlugin.Installer/", b"5", b"") + member(b"PaxHeaders/setup", b"x",
                                                                   records)
            + member(name, b"0", b"installer") + bytes(2 * BLOCK))


SOUND, DAMAGED = "sound", "damaged"
# The archive maker is given GNU tar's archive of the layout; `after_pack` changes the packaged
# runner. `reader_pending`: the runner's reader is still to learn this refusal, so the row holds
# pack to the verdict and reports the reader's without failing on it.
Row = collections.namedtuple("Row", "name make verdict reader_pending after_pack",
                             defaults=[None])
ROWS = [Row(*fields) for fields in [
    ("intact GNU format", lambda a: a, SOUND, False),
    ("intact POSIX format", lambda a: gnu_tar("--format=posix"), SOUND, False),
    ("intact ustar format", lambda a: gnu_tar("--format=ustar"), SOUND, False),
    ("GNU long name", long_name_tar, SOUND, False),
    ("ends with the section at a block boundary", lambda a: a[:END_OF_MEMBERS], SOUND, False),
    ("checksum summed over signed bytes", signed_checksum, SOUND, False),
    ("pax path withdrawn by an empty value",
     lambda a: with_pax(pax_record(b"path", b"elsewhere") + pax_record(b"path", b"")),
     SOUND, False),
    ("pax path and size",
     lambda a: with_pax(pax_record(b"path", b"./VirdPlugin.Installer/renamed")
                        + pax_record(b"size", b"9")), SOUND, False),
    ("cut inside a header", lambda a: a[: RUNTIME_HEADER + 100], DAMAGED, False),
    ("cut inside data", lambda a: a[:1500], DAMAGED, False),
    ("cut inside padding", lambda a: a[:1800], DAMAGED, False),
    ("section not a whole number of blocks", lambda a: a[: END_OF_MEMBERS + 100], DAMAGED, False),
    ("bad checksum", lambda a: with_field(a, INSTALLER_HEADER, NAME_FIELD + 99, b"x", False),
     DAMAGED, False),
    ("checksum not a number",
     lambda a: with_field(a, INSTALLER_HEADER, CHECKSUM_FIELD, b"zzzzzz\0 ", False),
     DAMAGED, False),
    ("size with digit 8", lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"00000001180"),
     DAMAGED, False),
    ("size with a blank between digits",
     lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"0000000 1130"), DAMAGED, False),
    ("data past the section end",
     lambda a: with_field(a, RUNTIME_HEADER, SIZE_FIELD, b"00000777777"), DAMAGED, False),
    ("negative base-256 size",
     lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"\xff" * 12), DAMAGED, False),
    ("base-256 size beyond 64 bits",
     lambda a: with_field(a, INSTALLER_HEADER, SIZE_FIELD, b"\x80\x00\x00\x01" + bytes(8)),
     DAMAGED, False),
    ("pax record longer than its header", lambda a: with_pax(b"99 path=b\n"), DAMAGED, False),
    ("pax record of length 0", lambda a: with_pax(b"0 path=b\n"), DAMAGED, False),
    ("pax record without =", lambda a: with_pax(b"9 pathab\n"), DAMAGED, False),
    ("pax size not a number", lambda a: with_pax(pax_record(b"size", b"7x0")), DAMAGED, False),
    ("long name past the section end",
     lambda a: pack.tar_header(b"././@LongLink", 0o644, 5000, b"L") + bytes(2 * BLOCK),
     DAMAGED, False),
    ("GNU sparse member (type S)", lambda a: sparse_tar("--format=gnu"), DAMAGED, True),
    ("POSIX sparse member, version 0.0",
     lambda a: sparse_tar("--format=posix", "--sparse-version=0.0"), DAMAGED, True),
    ("POSIX sparse member, version 1.0",
     lambda a: sparse_tar("--format=posix", "--sparse-version=1.0"), DAMAGED, True),
    ("pax sparse record alone",
     lambda a: with_pax(pax_record(b"GNU.sparse.major", b"1")), DAMAGED, True),
    ("zero byte in a pax path",
     lambda a: with_pax(pax_record(b"path", b"./VirdPlugin.Installer/..\0x")), DAMAGED, True),
    ("section past the end of the file", lambda a: a, DAMAGED, False, grow_last_section),
]]


def pack_verdict(runner):
    """pack --check's verdict and, for a sound payload, the keys --list shows for its files."""
    checked = run(PACK, "--check", runner)
    if checked.returncode == 1 and b"damaged archive" in checked.stderr:
        return DAMAGED, None
    if checked.returncode != 0:
        return f"refused otherwise ({checked.stderr.decode(errors='replace').strip()})", None
    listed = run(PACK, "--list", runner)
    assert listed.returncode == 0, listed
    # The name follows mode, owner, size, date and time.
    keys = sorted(re.match(r"(\S+ +){5}(.*)", line).group(2).removeprefix("./")
                  for line in listed.stdout.decode().splitlines() if line.startswith("-"))
    return SOUND, keys


def reader_verdict(runner):
    read = run(READER, runner)
    lines = read.stdout.decode(errors="backslashreplace").splitlines()
    assert (read.returncode, lines[:1]) in ((0, [SOUND]), (1, [DAMAGED])), read
    return lines[0], sorted(lines[1:]) if lines[0] == SOUND else None


def main():
    write_tree()
    base = gnu_tar("--format=gnu")
    assert len(base) >= END_OF_MEMBERS + 2 * BLOCK and base[END_OF_MEMBERS:].count(0) == len(
        base) - END_OF_MEMBERS, "GNU tar laid the archive out differently"
    failures = []
    runner = os.path.join(WORK, "runner")
    archive = os.path.join(WORK, "payload.tar")
    for name, make, expected, reader_pending, after_pack in ROWS:
        with open(archive, "wb") as out:
            out.write(make(base))
        packed = run(PACK, "--runner", RUNNER, "--archive", archive, "--output", runner)
        assert packed.returncode == 0, packed
        if after_pack:
            after_pack(runner)
        by_pack, pack_keys = pack_verdict(runner)
        by_reader, reader_keys = reader_verdict(runner)
        if by_pack != expected:
            failures.append(f"{name}: pack --check says {by_pack}, expected {expected}")
        if by_reader != expected and not reader_pending:
            failures.append(f"{name}: the runner's reader says {by_reader}, expected {expected}")
        elif by_reader != expected:
            print(f"note: {name}: the runner's reader does not refuse this yet")
        if by_pack == by_reader == SOUND and pack_keys != reader_keys:
            failures.append(f"{name}: pack lists {pack_keys}, the reader indexes {reader_keys}")
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{len(ROWS) - len(failures)} rows agree, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        subprocess.run(["rm", "-rf", "--", WORK], check=False)

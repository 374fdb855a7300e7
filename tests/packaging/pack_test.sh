#!/usr/bin/env bash
# Tests of the packaging step: pack_test.sh CASE, one behaviour per case, run on pack as the kit
# installs it.
# Environment: PACK (the installed virdplugin-pack), INSTALLED_RUNNER (the runner installed with
# it), BUILD_PACK (pack in the build tree), RUNNER (the linked runner), INSTALLER (the demo
# installer), RUNTIME (the libstdc++.so.6 file packaged with it), DEMO_RUNNER (the packaged demo
# runner that the build made from those three with the installer name below), CXX.
source "$(dirname -- "$0")/../support/lib.sh"

readonly installer_name=rivurazavo-zuzid-ero
# This system's glibc: as the floor, no program built here needs a version above it.
this_glibc=$(getconf GNU_LIBC_VERSION | cut -d ' ' -f 2)
readonly this_glibc
work=$(mktemp -d "${TMPDIR:-/tmp}/pack-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Fails with both texts when they differ.
expect_equal() { # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}

# True when TEXT holds the pieces of PATTERN between its "*"s, in that order; the pieces are
# plain text (no glob), so escapes and brackets in messages match themselves.
holds_in_order() { # text pattern
    local rest=$1 piece pieces
    IFS='*' read -r -a pieces <<<"$2"
    for piece in "${pieces[@]}"; do
        [[ $rest == *"$piece"* ]] || return 1
        rest=${rest#*"$piece"}
    done
}

# PATTERN with $work, $RUNNER, $INSTALLER, $RUNTIME and $libc put in.
expand() { # pattern
    local text=$1
    text=${text//'$work'/$work}
    text=${text//'$RUNNER'/$RUNNER}
    text=${text//'$INSTALLER'/$INSTALLER}
    text=${text//'$RUNTIME'/$RUNTIME}
    text=${text//'$libc'/${libc:-}}
    printf '%s' "$text"
}

# The bytes of FILE from OFFSET on, LENGTH of them.
bytes() { # file offset length
    tail -c +$(($2 + 1)) -- "$1" | head -c "$3"
}

# The number of non-zero bytes of FILE in that range.
count_nonzero() { # file offset length
    bytes "$@" | tr -d '\0' | wc -c
}

# Attaches the tar file TAR to the runner as it is, whatever its layout, as objcopy does: for
# payloads that pack refuses to write.
attach() { # tar output
    objcopy --add-section ".blobres=$1" -- "$RUNNER" "$2"
}

# A tar of the runner's layout under the folder TREE, with the members named as given.
layout_tar() { # tar tree member...
    local tar_file=$1 tree=$2
    shift 2
    env -u TAR_OPTIONS tar --create --file="$tar_file" --directory="$tree" --format=gnu \
        --no-recursion --owner=root:0 --group=root:0 --mtime=@0 -- "$@"
}

# Writes the .blobres section of RUNNER to FILE, the stored bytes as they are.
dump_stored() { # runner file
    objcopy --dump-section ".blobres=$2" -- "$1" "$work/dump-scratch"
}

# Writes the payload archive of RUNNER to FILE, decompressed when it is stored compressed (a
# zstd frame, which starts with the bytes 28 b5 2f fd).
dump_payload() { # runner file
    dump_stored "$1" "$2.stored"
    if [ "$(od -An -tx1 -N4 -- "$2.stored" | xargs)" = "28 b5 2f fd" ]; then
        zstd -q -d -c -- "$2.stored" >"$2"
    else
        cp -- "$2.stored" "$2"
    fi
    rm -f -- "$2.stored"
}

# The .blobres line of readelf's wide section list without its "[NN]" column, split at blanks:
# name type address offset size entsize [flags] link info align.
blobres_header() { # elf
    readelf -S -W -- "$1" | sed -n 's/^ *\[ *[0-9]*\] \(\.blobres .*\)$/\1/p'
}

# The little-endian number of WIDTH bytes at OFFSET of FILE, in decimal.
get_number() { # file offset width
    od -An -tu"$3" -j "$2" -N "$3" -- "$1" | tr -d ' '
}

# Writes VALUE as a little-endian number of WIDTH bytes at OFFSET of FILE.
put_number() { # file offset value width
    local escapes='' i
    for ((i = 0; i < $4; i++)); do
        escapes+=$(printf '\\x%02x' $((($3 >> (8 * i)) & 255)))
    done
    # shellcheck disable=SC2059 # the format is the bytes' escapes
    printf "$escapes" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The file offset of section INDEX's header in ELF.
section_header_at() { # elf index
    echo $(($(get_number "$1" 40 8) + $2 * 64))
}

# Makes FOLDER/libstdc++.so.6, a stand-in whose two functions have the symbol versions GLIBCXX and
# CXXABI, and INSTALLER, which calls both and finds the stand-in through its RUNPATH $ORIGIN.
stand_in_runtime() { # folder glibcxx-version cxxabi-version installer
    mkdir -p -- "$1"
    printf 'void string_function(void) {}\nvoid abi_function(void) {}\n' >"$1/runtime.c"
    printf '%s { global: string_function; local: *; };\n%s { global: abi_function; };\n' "$2" "$3" \
        >"$1/runtime.map"
    cc -shared -fPIC -o "$1/libstdc++.so.6" -Wl,-soname,libstdc++.so.6 \
        -Wl,--version-script="$1/runtime.map" "$1/runtime.c"
    printf 'void string_function(void);\nvoid abi_function(void);\nint main(void) { string_function(); abi_function(); return 0; }\n' \
        >"$1/installer.c"
    # shellcheck disable=SC2016 # $ORIGIN is for the dynamic linker
    cc -o "$4" "$1/installer.c" -L"$1" -l:libstdc++.so.6 -Wl,-rpath,'$ORIGIN',--enable-new-dtags
}

case_layout() {
    local payload=$work/payload.tar
    dump_payload "$DEMO_RUNNER" "$payload"

    local installer_size runtime_size runtime_block end_block
    installer_size=$(stat -c %s -- "$INSTALLER")
    runtime_size=$(stat -c %s -- "$RUNTIME")
    runtime_block=$((2 + (installer_size + 511) / 512))
    end_block=$((runtime_block + 1 + (runtime_size + 511) / 512))
    # Block numbers pin each header's place; the owner shows both by name and by number.
    local expected="block 0: drwxrwxr-x root/root 0 1970-01-01 00:00:00 ./VirdPlugin.Installer/
block 1: -rwxrwxr-x root/root $installer_size 1970-01-01 00:00:00 ./VirdPlugin.Installer/$installer_name
block $runtime_block: -rwxr-xr-x root/root $runtime_size 1970-01-01 00:00:00 ./VirdPlugin.Installer/libstdc++.so.6
block $end_block: ** Block of NULs **"
    expect_equal listing "$expected" "$(TZ=UTC tar -tvR --full-time -f "$payload" | tr -s ' ')"
    expect_equal "numeric owner" "0/0 0/0 0/0" \
        "$(tar -tv --numeric-owner -f "$payload" | awk '{print $2}' | paste -sd ' ')"

    local block
    for block in 0 1 "$runtime_block"; do
        # GNU magic; and zero from offset 345 on, where the runner's reader looks for a prefix.
        expect_equal "magic of block $block" "75 73 74 61 72 20 20 00" \
            "$(bytes "$payload" $((block * 512 + 257)) 8 | od -An -tx1 | xargs)"
        expect_equal "non-zero bytes from 345 in block $block" 0 \
            "$(count_nonzero "$payload" $((block * 512 + 345)) 167)"
    done

    local size
    size=$(stat -c %s -- "$payload")
    expect_equal "size modulo 10240" 0 $((size % 10240))
    expect_equal "non-zero bytes after the last member" 0 \
        "$(count_nonzero "$payload" $((end_block * 512)) $((size - end_block * 512)))"

    mkdir "$work/unpacked"
    tar -xf "$payload" -C "$work/unpacked"
    cmp -- "$INSTALLER" "$work/unpacked/VirdPlugin.Installer/$installer_name"
    cmp -- "$RUNTIME" "$work/unpacked/VirdPlugin.Installer/libstdc++.so.6"
}

case_reproducible() {
    # Inputs that differ in all but their bytes: names, times, the umask, the temporary directory,
    # and (when the test may switch users) the user who packs.
    # The other user runs a copy of pack: the build tree may lie in a folder only root can read, as
    # a clone in /root does.
    local as_other_user=() pack=$PACK
    if [ "$(id -u)" -eq 0 ]; then
        as_other_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
        chmod 0711 -- "$work"
        pack=$work/pack
        cp -- "$PACK" "$pack"
        chmod 0755 -- "$pack"
    fi
    local umask
    for umask in 022 077; do
        local round=$work/$umask
        mkdir "$round" "$round/tmp"
        cp -- "$RUNNER" "$round/runner"
        cp -- "$INSTALLER" "$round/installer-$umask"
        cp -- "$RUNTIME" "$round/runtime"
        touch -d "@1$umask" -- "$round"/*
        local as_user=()
        if [ "$umask" = 077 ] && [ ${#as_other_user[@]} -gt 0 ]; then
            chown -R nobody:nogroup -- "$round"
            as_user=("${as_other_user[@]}")
        fi
        (umask "$umask" && TMPDIR=$round/tmp "${as_user[@]}" "$pack" --runner "$round/runner" \
            --installer "$round/installer-$umask" --installer-name "$installer_name" \
            --runtime "$round/runtime" --output "$round/packed")
        expect_equal "mode of the output" 755 "$(stat -c %a -- "$round/packed")"
    done
    cmp -- "$work/022/packed" "$work/077/packed"
    # The build's own packaging goes through the same program and gives the same bytes.
    cmp -- "$DEMO_RUNNER" "$work/022/packed"
}

case_section() {
    local fields
    read -r -a fields <<<"$(blobres_header "$DEMO_RUNNER")"
    # Without flags readelf leaves that column empty, so nine fields remain.
    expect_equal "fields of .blobres" 9 "${#fields[@]}"
    expect_equal "type" PROGBITS "${fields[1]}"
    expect_equal "address" 0 $((16#${fields[2]}))
    expect_equal "alignment" 1 "${fields[8]}"
    dump_stored "$DEMO_RUNNER" "$work/payload.tar.zst"
    expect_equal size "$(stat -c %s -- "$work/payload.tar.zst")" $((16#${fields[4]}))
    expect_equal "number of .blobres sections" 1 "$(readelf -S -W -- "$DEMO_RUNNER" | grep -c ' \.blobres ')"
    # The digest section comes right after it: one record of 48 bytes, not loaded either.
    local digest
    read -r -a digest <<<"$(readelf -S -W -- "$DEMO_RUNNER" |
        sed -n 's/^ *\[ *[0-9]*\] \(\.blobres\.digest .*\)$/\1/p')"
    expect_equal "digest section: type, address, size, alignment" "PROGBITS 0 48 1" \
        "${digest[1]} $((16#${digest[2]})) $((16#${digest[4]})) ${digest[8]}"
    [ $((16#${digest[3]})) -ge $((16#${fields[3]} + 16#${fields[4]})) ] ||
        fail "the digest section lies before the end of .blobres"

    # After every section that is loaded, and outside every segment's part of the file.
    local offset=$((16#${fields[3]})) size=$((16#${fields[4]}))
    local name type section_offset section_size flags
    while read -r name type _ section_offset section_size _ flags _; do
        [[ $flags == *A* && $type != NOBITS ]] || continue
        [ "$offset" -ge $((16#$section_offset + 16#$section_size)) ] ||
            fail ".blobres at $offset lies before the end of the loaded section $name"
    done < <(readelf -S -W -- "$DEMO_RUNNER" | sed -n 's/^ *\[ *[0-9]*\] //p')
    local segment_offset segment_size
    while read -r type segment_offset _ _ segment_size _; do
        [ $((segment_offset + segment_size)) -le "$offset" ] || [ "$segment_offset" -ge $((offset + size)) ] ||
            fail "segment $type $segment_offset+$segment_size overlaps .blobres"
    done < <(readelf -l -W -- "$DEMO_RUNNER" | grep -E '^ +[A-Z_]+ +0x')

    # Loading is untouched: the same entry point and the same program headers as the runner.
    expect_equal "program headers" "$(readelf -h -l -W -- "$RUNNER" | grep -v -e 'Number of section headers' -e 'Start of section headers' -e 'Section header string table index')" \
        "$(readelf -h -l -W -- "$DEMO_RUNNER" | grep -v -e 'Number of section headers' -e 'Start of section headers' -e 'Section header string table index')"
}

case_placement() {
    # In an archive stored uncompressed, the installer's data starts on a 64 KiB boundary in the
    # file (a multiple of the page size), where the kernel copies it out fastest; a given archive
    # lies in the same place.
    mkdir -p "$work/tree/VirdPlugin.Installer"
    cp -- "$INSTALLER" "$work/tree/VirdPlugin.Installer/setup"
    layout_tar "$work/given.tar" "$work/tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/setup
    "$PACK" --runner "$RUNNER" --archive "$work/given.tar" --store --output "$work/packed"
    "$PACK" --runner "$RUNNER" --installer "$INSTALLER" --runtime "$RUNTIME" --plain \
        --output "$work/plain"
    local packed fields
    for packed in "$work/plain" "$work/packed"; do
        read -r -a fields <<<"$(blobres_header "$packed")"
        expect_equal "$packed: installer's data offset modulo 64 KiB" 0 \
            $(((16#${fields[3]} + 1024) % 65536))
    done

    # The runner's own bytes come first, as they were but for the ELF header; the new section
    # header table comes last; and readelf finds nothing amiss.
    local runner_size packed_size
    runner_size=$(stat -c %s -- "$RUNNER")
    packed_size=$(stat -c %s -- "$DEMO_RUNNER")
    cmp -i 64 -n $((runner_size - 64)) -- "$RUNNER" "$DEMO_RUNNER" ||
        fail "the runner's bytes changed"
    expect_equal "end of the section header table" "$packed_size" \
        $(($(get_number "$DEMO_RUNNER" 40 8) + $(get_number "$DEMO_RUNNER" 60 2) * 64))
    expect_equal "readelf's complaints" "" "$(readelf -a -W -- "$DEMO_RUNNER" 2>&1 >/dev/null)"
}

case_repack() {
    mkdir -p "$work/tree/VirdPlugin.Installer"
    printf '#!/bin/sh\n' >"$work/tree/VirdPlugin.Installer/setup"
    layout_tar "$work/given.tar" "$work/tree" ./VirdPlugin.Installer/setup

    # Packing a packed runner again drops its payload: the same bytes as packing the bare runner.
    "$PACK" --runner "$RUNNER" --archive "$work/given.tar" --output "$work/fresh"
    "$PACK" --runner "$DEMO_RUNNER" --archive "$work/given.tar" --output "$work/repacked"
    cmp -- "$work/fresh" "$work/repacked"
    # In place too, as a build that packs over its own output does.
    cp -- "$DEMO_RUNNER" "$work/in-place"
    "$PACK" --runner "$work/in-place" --archive "$work/given.tar" --output "$work/in-place"
    cmp -- "$work/fresh" "$work/in-place"

    # A payload whose bytes lie before others still in use (here it is made to claim the first
    # byte of the section-name string table) is replaced, but nothing of the file is dropped.
    "$PACK" --runner "$RUNNER" --archive "$work/given.tar" --plain --output "$work/overlapping"
    local file=$work/overlapping blobres names
    blobres=$(section_header_at "$file" $(($(get_number "$file" 60 2) - 1)))
    names=$(section_header_at "$file" "$(get_number "$file" 62 2)")
    put_number "$file" $((blobres + 24)) "$(get_number "$file" $((names + 24)) 8)" 8
    put_number "$file" $((blobres + 32)) 1 8
    "$PACK" --runner "$work/overlapping" --installer "$INSTALLER" --output "$work/kept"
    local size
    size=$(stat -c %s -- "$work/overlapping")
    cmp -i 64 -n $((size - 64)) -- "$work/overlapping" "$work/kept" ||
        fail "bytes of the earlier file were dropped"
    expect_equal "number of .blobres sections" 1 \
        "$(readelf -S -W -- "$work/kept" | grep -c ' \.blobres ')"
    expect_equal "readelf's complaints" "" "$(readelf -a -W -- "$work/kept" 2>&1 >/dev/null)"
    "$PACK" --check "$work/kept" >/dev/null || fail "the repacked runner does not pass --check"

    # Any form gives way to any other, and the digest section goes with the payload it covered.
    local from to
    for from in "" --store --plain; do
        for to in "" --store --plain; do
            "$PACK" --runner "$RUNNER" --archive "$work/given.tar" $from --output "$work/first"
            "$PACK" --runner "$work/first" --archive "$work/given.tar" $to --output "$work/second"
            "$PACK" --runner "$RUNNER" --archive "$work/given.tar" $to --output "$work/direct"
            cmp -- "$work/direct" "$work/second" || fail "repacked ${from:-compressed} as ${to:-compressed}"
        done
    done
}

case_archive() {
    # A given archive of the runner's layout is attached byte for byte, whoever wrote it: stored
    # as it is, or compressed and byte for byte once decompressed.
    mkdir -p "$work/tree/VirdPlugin.Installer"
    printf '#!/bin/sh\n' >"$work/tree/VirdPlugin.Installer/setup"
    tar -cf "$work/given.tar" --format=posix -C "$work/tree" ./VirdPlugin.Installer/setup

    local form
    for form in --store --plain; do
        "$PACK" --runner "$RUNNER" --archive "$work/given.tar" "$form" --output "$work/packed"
        dump_stored "$work/packed" "$work/payload.tar"
        cmp -- "$work/given.tar" "$work/payload.tar"
    done
    "$PACK" --runner "$RUNNER" --archive "$work/given.tar" --output "$work/packed"
    dump_payload "$work/packed" "$work/payload.tar"
    cmp -- "$work/given.tar" "$work/payload.tar"

    # A runner that already carries a payload gets the new one in its place.
    "$PACK" --runner "$DEMO_RUNNER" --archive "$work/given.tar" --output "$work/repacked"
    expect_equal "number of .blobres sections" 1 "$(readelf -S -W -- "$work/repacked" | grep -c ' \.blobres ')"
    dump_payload "$work/repacked" "$work/repayload.tar"
    cmp -- "$work/given.tar" "$work/repayload.tar"
}

case_refusals() {
    # Inputs with which the packaged runner could not work, and an output that is one of the
    # inputs: each is refused with status 1 and a message that names the file and the fix, and no
    # output is written.
    command -v cc >/dev/null || skip "no C compiler"
    printf 'plain text\n' >"$work/text"
    cp -- "$work/text" "$work/"$'text\e]0;x\a'
    cp -- /bin/ls "$work/"$'ls\e[2J\n'
    : >"$work/empty"
    mkdir "$work/folder"
    # An ELF file of 32 bits, and the demo installer made out to be for another machine (AArch64).
    printf '\177ELF\001\001\001' >"$work/elf32" && head -c 45 /dev/zero >>"$work/elf32"
    cp -- "$INSTALLER" "$work/aarch64" && put_number "$work/aarch64" 18 183 2
    cp -- "$INSTALLER" "$work/machine-9999" && put_number "$work/machine-9999" 18 9999 2
    # Scripts that the system could not start, or that would start another user's program as
    # root.
    printf '#!/bin/sh\r\necho setup\r\n' >"$work/crlf.sh"
    printf '#! \necho setup\n' >"$work/no-interpreter.sh"
    printf '#!/tmp/interp\n' >"$work/tmp-interpreter.sh"
    printf '#!sh\n' >"$work/relative-interpreter.sh"
    printf '#!/usr/bin/../../tmp/sh -e\n' >"$work/dotdot-interpreter.sh"
    printf 'int f(void) { return 1; }\n' >"$work/library.c"
    cc -shared -fPIC -o "$work/libother.so" -Wl,-soname,libother.so.1 "$work/library.c"
    cc -shared -fPIC -o "$work/no-soname.so" "$work/library.c"
    local libc
    libc=$(readlink -f -- "$(cc -print-file-name=libc.so.6)")
    # Archives that break the layout, or that the runner would not read.
    mkdir -p "$work/tree/VirdPlugin.Installer"
    printf '#!/bin/sh\n' >"$work/tree/VirdPlugin.Installer/setup"
    printf 'data\n' >"$work/tree/VirdPlugin.Installer/data.txt"
    layout_tar "$work/with-data.tar" "$work/tree" ./VirdPlugin.Installer/setup ./VirdPlugin.Installer/data.txt
    layout_tar "$work/outside.tar" "$work/tree/VirdPlugin.Installer" ./setup
    layout_tar "$work/damaged.tar" "$work/tree" ./VirdPlugin.Installer/setup
    printf 'X' | dd of="$work/damaged.tar" bs=1 seek=100 conv=notrunc status=none
    local name arguments message
    while IFS='|' read -r name arguments message; do
        # The earlier output is a script that pack would take as an installer, for the rows whose
        # input it is.
        rm -rf -- "$work/out" && mkdir "$work/out"
        printf '#!/bin/sh\necho earlier\n' >"$work/out/runner"
        local actual=0
        eval "\"\$PACK\" $arguments --output \"\$work/out/runner\"" 2>"$work/stderr" || actual=$?
        expect_equal "$name: status" 1 "$actual"
        holds_in_order "$(<"$work/stderr")" "$(expand "$message")" ||
            fail "$name: message: $(<"$work/stderr")"
        [[ $(<"$work/stderr") != *$'\e'* ]] || fail "$name: an escape byte was printed"
        expect_equal "$name: output directory" runner "$(ls -A -- "$work/out")"
        expect_equal "$name: earlier output" $'#!/bin/sh\necho earlier' "$(<"$work/out/runner")"
    done <<'ROWS'
runner is a system program|--runner /bin/ls --installer $INSTALLER|runner '/bin/ls' is not a runner of this project*give the runner that the kit installs*
runner whose name holds escapes|--runner $work/$'ls\e[2J\n' --installer $INSTALLER|runner '$work/ls\033[2J\n' is not a runner of this project*
installer whose name holds escapes|--runner $RUNNER --installer $work/$'text\e]0;x\a' --installer-name setup|installer '$work/text\033]0;x\a' is neither an ELF program*
runner is the installer|--runner $INSTALLER --installer $INSTALLER|runner '$INSTALLER' is not a runner of this project*
runner and installer swapped|--runner $INSTALLER --installer $RUNNER|runner '$INSTALLER' is not a runner of this project*
installer is the runner|--runner $RUNNER --installer $RUNNER --installer-name setup|installer '$RUNNER' is a runner of this project, not an installer: were --runner and --installer swapped?
installer is 32-bit|--runner $RUNNER --installer $work/elf32|installer '$work/elf32' is a 32-bit ELF file: the runner could not start it; give the installer program, built for x86-64 Linux*
installer for another machine|--runner $RUNNER --installer $work/aarch64|installer '$work/aarch64' is an ELF file for AArch64, not x86-64: the runner could not start it*
installer for an unknown machine|--runner $RUNNER --installer $work/machine-9999|installer '$work/machine-9999' is an ELF file for machine number 9999, not x86-64*
installer is text|--runner $RUNNER --installer $work/text|installer '$work/text' is neither an ELF program nor a script that starts with "#!"*
installer is empty|--runner $RUNNER --installer $work/empty|installer '$work/empty' is empty*
installer is a folder|--runner $RUNNER --installer $work/folder|installer '$work/folder' is not a regular file
installer is a shared library|--runner $RUNNER --installer $work/libother.so|installer '$work/libother.so' is a shared library, not a program*
blank installer name|--runner $RUNNER --installer $INSTALLER --installer-name ' '|installer name ' ' is blank; give --installer-name a plain file name
empty installer name|--runner $RUNNER --installer $INSTALLER --installer-name ''|installer name '' is blank; give --installer-name a plain file name
script saved with CRLF line ends|--runner $RUNNER --installer $work/crlf.sh|installer '$work/crlf.sh' is a script whose "#!" line ends in a carriage return (it was saved with CRLF line ends), so its interpreter is not found; save it with LF line ends, e.g. with sed -i 's/\r$//'
script without an interpreter|--runner $RUNNER --installer $work/no-interpreter.sh|installer '$work/no-interpreter.sh' is a script whose "#!" line names no interpreter; name an interpreter that the system installs, e.g. #!/bin/sh*
script run by a program in /tmp|--runner $RUNNER --installer $work/tmp-interpreter.sh|installer '$work/tmp-interpreter.sh' is a script whose interpreter '/tmp/interp' lies outside the system folders (/bin, /sbin, /usr/bin, /usr/sbin, /usr/lib, /lib, /usr/libexec), where others could put a program that then runs as root; name an interpreter that the system installs*
script run by a relative interpreter|--runner $RUNNER --installer $work/relative-interpreter.sh|installer '$work/relative-interpreter.sh' is a script whose interpreter 'sh' lies outside the system folders*
script run from a system folder and out again|--runner $RUNNER --installer $work/dotdot-interpreter.sh|installer '$work/dotdot-interpreter.sh' is a script whose interpreter '/usr/bin/../../tmp/sh' lies outside the system folders*
installer name with a tab|--runner $RUNNER --installer $INSTALLER --installer-name $'set\tup'|installer name 'set\tup' holds a control character*
installer name with an escape|--runner $RUNNER --installer $INSTALLER --installer-name $'a\033[2Jb'|installer name 'a\033[2Jb' holds a control character*
installer name with a slash|--runner $RUNNER --installer $INSTALLER --installer-name a/b|installer name 'a/b' is not a plain file name*
installer name ..|--runner $RUNNER --installer $INSTALLER --installer-name ..|installer name '..' is not a plain file name*
installer name of the runtime without a runtime|--runner $RUNNER --installer $INSTALLER --installer-name libstdc++.so.6|installer name 'libstdc++.so.6' is the runtime library's name*
installer name taken for the runtime|--runner $RUNNER --installer $INSTALLER --installer-name setup-libstdc++|installer name 'setup-libstdc++' is the runtime library's name, or is taken for it*
runtime is text|--runner $RUNNER --installer $INSTALLER --runtime $work/text|runtime '$work/text' is not an x86-64 ELF shared library whose SONAME is libstdc++.so.6 (it is no x86-64 ELF shared library): give the libstdc++.so.6 that the installer was built with*
runtime is a program|--runner $RUNNER --installer $INSTALLER --runtime /bin/ls|runtime '/bin/ls' is not an x86-64 ELF shared library whose SONAME is libstdc++.so.6 (it is a program)*
runtime is the C library|--runner $RUNNER --installer $INSTALLER --runtime $libc|runtime '$libc' is not an x86-64 ELF shared library whose SONAME is libstdc++.so.6 (its SONAME is 'libc.so.6')*
runtime is another library|--runner $RUNNER --installer $INSTALLER --runtime $work/libother.so|(its SONAME is 'libother.so.1')*
runtime without a SONAME|--runner $RUNNER --installer $INSTALLER --runtime $work/no-soname.so|(it has no SONAME)*
runtime is 32-bit|--runner $RUNNER --installer $INSTALLER --runtime $work/elf32|(it is no x86-64 ELF shared library)*
archive with a data file|--runner $RUNNER --archive $work/with-data.tar|archive '$work/with-data.tar' does not have the runner's layout: the payload holds more than one installer: setup, data.txt (pack takes one; the runner would start the last by name); give a tar archive with one installer in VirdPlugin.Installer/*
archive outside the work directory|--runner $RUNNER --archive $work/outside.tar|archive '$work/outside.tar' does not have the runner's layout: member 'setup' is refused by the runner, since it lies outside VirdPlugin.Installer/: it unpacks nothing of such a payload*
archive the runner reads as damaged|--runner $RUNNER --archive $work/damaged.tar|archive '$work/damaged.tar': damaged archive at 0: header checksum; give a tar archive*
archive that is no tar|--runner $RUNNER --archive $work/text|archive '$work/text': damaged archive at 0: header cut short*
output is the installer|--runner $RUNNER --installer $work/out/runner|output '$work/out/runner' is the installer '$work/out/runner', which the packaged runner would replace; give --output another path
output is the installer by another path|--runner $RUNNER --installer $work/out/../out/./runner|output '$work/out/runner' is the installer '$work/out/../out/./runner', which the packaged runner would replace*
output is the runtime|--runner $RUNNER --installer $INSTALLER --runtime $work/out/runner|output '$work/out/runner' is the runtime '$work/out/runner'*
output is the archive|--runner $RUNNER --archive $work/out/runner|output '$work/out/runner' is the archive '$work/out/runner'*
ROWS
}

case_interpreter_owners() {
    # A script's interpreter in a system folder that another user than root could change, or
    # whose folder or a folder above it another user could, or a link on its way: pack refuses it,
    # naming the place. The
    # folders lie in a tmpfs over /usr/libexec in a private mount namespace.
    export work PACK RUNNER
    export -f fail expect_equal
    local status=0
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$(dirname -- "$0")/../sandbox/run" --bare -- bash -c '
        set -euo pipefail
        mount -n -t tmpfs -o mode=0755 tmpfs /usr/libexec
        cd /usr/libexec
        mkdir -m 0755 sound theirs group && mkdir -m 0777 open && mkdir -m 0755 open/sub
        chown nobody theirs && chmod 0775 group
        for file in sound/interp sound/writable theirs/interp open/interp open/sub/interp group/interp; do
            cp /bin/sh "$file"
        done
        chmod 0777 sound/writable
        ln -s ../open/interp sound/link
        ln -s ../sound/interp open/to-sound
        while IFS="|" read -r name interpreter message; do
            printf "#!%s\n" "$interpreter" >"$work/script"
            status=0
            "$PACK" --runner "$RUNNER" --installer "$work/script" --output "$work/packed" \
                2>"$work/stderr" || status=$?
            if [ -z "$message" ]; then
                expect_equal "$name: status" 0 "$status"
                continue
            fi
            expect_equal "$name: status" 1 "$status"
            expect_equal "$name: message" "virdplugin-pack: installer '"'"'$work/script'"'"' is a script whose interpreter '"'"'$interpreter'"'"' could be replaced by another user, who would then run as root: $message; name an interpreter that the system installs, e.g. #!/bin/sh or #!/usr/bin/env python3" \
                "$(<"$work/stderr")"
        done <<ROWS
root'"'"'s alone|/usr/libexec/sound/interp|
in a folder that others can write|/usr/libexec/open/interp|/usr/libexec/open is writable by other users than root
below a folder that others can write|/usr/libexec/open/sub/interp|/usr/libexec/open is writable by other users than root
in a folder that its group can write|/usr/libexec/group/interp|/usr/libexec/group is writable by other users than root
in a folder of another user|/usr/libexec/theirs/interp|/usr/libexec/theirs is owned by another user than root
writable by others itself|/usr/libexec/sound/writable|/usr/libexec/sound/writable is writable by other users than root
a link into a folder that others can write|/usr/libexec/sound/link|/usr/libexec/open is writable by other users than root
a link in a folder that others can write, to a sound interpreter|/usr/libexec/open/to-sound|/usr/libexec/open is writable by other users than root
ROWS
    ' || status=$?
    [ "$status" -ne 77 ] || skip "no private mount namespace here"
    [ "$status" -eq 0 ] || fail "in the private namespace: status $status"
}

case_version_warnings() {
    # An installer that needs a libstdc++ symbol version newer than level 30 (GCC 12) is packed
    # with a warning: wherever the runner leaves the runtime packed, it does not start. Its stand-in
    # libstdc++.so.6 defines GLIBCXX_3.4.31 and CXXABI_1.3.14.
    command -v cc >/dev/null || skip "no C compiler"
    stand_in_runtime "$work/newer" GLIBCXX_3.4.31 CXXABI_1.3.14 "$work/needs-newer"
    local name arguments message
    while IFS='|' read -r name arguments message; do
        local status=0
        eval "\"\$PACK\" --runner \"\$RUNNER\" --glibc-floor \"\$this_glibc\" $arguments \
            --output \"\$work/packed\"" \
            2>"$work/stderr" || status=$?
        expect_equal "$name: status" 0 "$status"
        [ -x "$work/packed" ] || fail "$name: not packed"
        if [ -z "$message" ]; then
            expect_equal "$name: standard error" "" "$(<"$work/stderr")"
        else
            holds_in_order "$(<"$work/stderr")" "$(expand "$message")" ||
                fail "$name: message: $(<"$work/stderr")"
            # --check of the packed runner warns the same, and still ends 0.
            "$PACK" --check "$work/packed" >/dev/null 2>"$work/stderr" ||
                fail "$name: --check refused it"
            [[ $(<"$work/stderr") == *"needs CXXABI_1.3.14, GLIBCXX_3.4.31 of libstdc++.so.6"* ]] ||
                fail "$name: check: $(<"$work/stderr")"
        fi
        rm -f -- "$work/packed"
    done <<'ROWS'
without a runtime|--installer $work/needs-newer|warning: installer '$work/needs-newer' needs CXXABI_1.3.14, GLIBCXX_3.4.31 of libstdc++.so.6, which a level-30 system (libstdc++.so.6.0.30, GCC 12) lacks, and no runtime is packaged*
with a runtime that lacks them|--installer $work/needs-newer --runtime $RUNTIME|warning: installer '$work/needs-newer' needs CXXABI_1.3.14, GLIBCXX_3.4.31 of libstdc++.so.6, which a level-30 system (libstdc++.so.6.0.30, GCC 12) lacks, and so does the packaged libstdc++.so.6*
with a runtime that has them|--installer $work/needs-newer --runtime $work/newer/libstdc++.so.6|warning: installer '$work/needs-newer' needs CXXABI_1.3.14, GLIBCXX_3.4.31 of libstdc++.so.6, which a level-30 system (libstdc++.so.6.0.30, GCC 12) lacks: the runner leaves the packaged libstdc++.so.6 unused on a system at level 30 or newer*
demo installer, built here at level 30|--installer $INSTALLER --runtime $RUNTIME|
ROWS

    # A sparse installer is packed with its holes written out, and a warning says so.
    cp -- "$INSTALLER" "$work/sparse"
    truncate -s 64M "$work/sparse"
    local status=0
    "$PACK" --runner "$RUNNER" --installer "$work/sparse" --output "$work/packed" 2>"$work/stderr" ||
        status=$?
    expect_equal "sparse installer: status" 0 "$status"
    [[ $(<"$work/stderr") == *"warning: installer '$work/sparse' has holes (a sparse file): the payload stores them as 67108864 written bytes"* ]] ||
        fail "sparse installer: message: $(<"$work/stderr")"
}

case_glibc_floor_warnings() {
    # An installer or runtime library that needs a glibc symbol version above the floor that pack
    # is told (--glibc-floor, 2.17 by default) is packed with a warning that names the versions,
    # as the floor check does; so is an installer that needs a GLIBCXX or CXXABI version that the
    # packaged runtime lacks. The installer and runtime of this system need GLIBC_2.34 and
    # GLIBC_2.36 (Debian 12).
    command -v cc >/dev/null || skip "no C compiler"
    printf 'int main(void) { return 0; }\n' >"$work/installer.c"
    cc -static -o "$work/static" "$work/installer.c"
    printf '#!/bin/sh\n' >"$work/script"
    # A library whose one function has glibc's private version, and an installer that calls it.
    printf 'void private_function(void) {}\n' >"$work/private.c"
    printf 'GLIBC_PRIVATE { global: private_function; local: *; };\n' >"$work/private.map"
    cc -shared -fPIC -o "$work/libprivate.so" -Wl,--version-script="$work/private.map" "$work/private.c"
    printf 'void private_function(void);\nint main(void) { private_function(); return 0; }\n' \
        >"$work/calls-private.c"
    cc -o "$work/needs-private" "$work/calls-private.c" -L"$work" -lprivate
    # An installer that needs GLIBCXX_3.4.29 and CXXABI_1.3.9 of its stand-in libstdc++.so.6, and
    # a runtime library of the oldest kind, which defines only GLIBCXX_3.4 and CXXABI_1.3.
    stand_in_runtime "$work/level-29" GLIBCXX_3.4.29 CXXABI_1.3.9 "$work/needs-29"
    mkdir "$work/oldest"
    printf 'GLIBCXX_3.4 { global: *; };\nCXXABI_1.3 { };\n' >"$work/oldest.map"
    printf 'void oldest_runtime_function(void) {}\n' >"$work/oldest.c"
    cc -shared -fPIC -nostdlib -Wl,-soname,libstdc++.so.6 -Wl,--version-script="$work/oldest.map" \
        -o "$work/oldest/libstdc++.so.6" "$work/oldest.c"
    local name arguments message
    while IFS='|' read -r name arguments message; do
        local status=0
        eval "\"\$PACK\" --runner \"\$RUNNER\" $arguments --output \"\$work/packed\"" \
            2>"$work/stderr" || status=$?
        expect_equal "$name: status" 0 "$status"
        if [ -z "$message" ]; then
            expect_equal "$name: standard error" "" "$(<"$work/stderr")"
        else
            holds_in_order "$(<"$work/stderr")" "$(expand "$message")" ||
                fail "$name: message: $(<"$work/stderr")"
        fi
    done <<'ROWS'
installer and runtime of this system, floor 2.17|--installer $INSTALLER --runtime $RUNTIME|warning: installer '$INSTALLER' needs GLIBC_2.34 of glibc, above the floor GLIBC_2.17 (--glibc-floor): it fails to start on systems with an older glibc (build it on the oldest system you support, or link it statically)*warning: runtime '$RUNTIME' needs GLIBC_2.18, GLIBC_2.25, *GLIBC_2.36 of glibc, above the floor GLIBC_2.17 (--glibc-floor): it fails to load on systems with an older glibc, where the runner unpacks it (package the libstdc++.so.6 of the oldest system you support)
installer and runtime of this system, Debian 11's floor|--installer $INSTALLER --runtime $RUNTIME --glibc-floor 2.31|installer '$INSTALLER' needs GLIBC_2.34 of glibc, above the floor GLIBC_2.31*runtime '$RUNTIME' needs GLIBC_2.32, GLIBC_2.33, GLIBC_2.34, GLIBC_2.36 of glibc, above the floor GLIBC_2.31
installer and runtime of this system, its own floor|--installer $INSTALLER --runtime $RUNTIME --glibc-floor $this_glibc|
statically linked installer|--installer $work/static --glibc-floor 2.0|
script|--installer $work/script|
installer that needs a private version of glibc|--installer $work/needs-private --glibc-floor 2.99|warning: installer '$work/needs-private' needs GLIBC_PRIVATE of glibc, above the floor GLIBC_2.99
runtime older than the installer|--installer $work/needs-29 --runtime $work/oldest/libstdc++.so.6 --glibc-floor $this_glibc|warning: installer '$work/needs-29' needs CXXABI_1.3.9, GLIBCXX_3.4.29 of libstdc++.so.6, which the packaged libstdc++.so.6 lacks: it fails to start wherever the runner unpacks that runtime, on systems below level 30 (package the libstdc++.so.6 that the installer was built with)
runtime that has what the installer needs|--installer $work/needs-29 --runtime $work/level-29/libstdc++.so.6 --glibc-floor $this_glibc|
ROWS
    # --check repeats what the runtime lacks; it is told no floor.
    "$PACK" --runner "$RUNNER" --installer "$work/needs-29" --runtime "$work/oldest/libstdc++.so.6" \
        --output "$work/packed" 2>/dev/null
    "$PACK" --check "$work/packed" >/dev/null 2>"$work/stderr"
    [[ $(<"$work/stderr") == *"needs CXXABI_1.3.9, GLIBCXX_3.4.29 of libstdc++.so.6, which the packaged libstdc++.so.6 lacks"* ]] ||
        fail "check of the runtime older than the installer: $(<"$work/stderr")"
}

case_default_runner() {
    # Without --runner the installed pack takes the runner installed with it.
    printf '#!/bin/sh\n' >"$work/setup"
    "$PACK" --installer "$work/setup" --output "$work/packed"
    local runner_size
    runner_size=$(stat -c %s -- "$INSTALLED_RUNNER")
    cmp -i 64 -n $((runner_size - 64)) -- "$INSTALLED_RUNNER" "$work/packed" ||
        fail "the output is not the installed runner with a payload"
    # A pack with no runner beside it asks for one.
    cp -- "$BUILD_PACK" "$work/lone-pack"
    local status=0
    "$work/lone-pack" --installer "$work/setup" --output "$work/lone" 2>"$work/stderr" || status=$?
    expect_equal "without an installed runner: status" 2 "$status"
    [[ $(<"$work/stderr") == *"--runner is required: no runner is installed at ../libexec/VirdPluginRunner/runner"* ]] ||
        fail "without an installed runner: message: $(<"$work/stderr")"
    [ ! -e "$work/lone" ] || fail "without an installed runner: an output was written"
}

case_starts() {
    # The packaged demo runner, run as root in the test sandbox (a private /tmp), unpacks the demo
    # installer and starts it with its own arguments.
    local output status=0
    # The runner comes in on descriptor 3: it may itself lie under the /tmp that the sandbox hides.
    # shellcheck disable=SC2016 # expanded by the inner shell
    output=$("$(dirname -- "$0")/../sandbox/run" -- bash -c '
        cat <&3 >/tmp/demo-runner && chmod 0755 /tmp/demo-runner && exec 3<&-
        # The installer outlives the runner; reading its output to the end waits for it.
        out=$(/tmp/demo-runner hello "" </dev/null)
        echo "$out"' 3<"$DEMO_RUNNER") || status=$?
    [ $status -ne 77 ] || skip "no sandbox here"
    [ $status -eq 0 ] || fail "sandboxed run ended with $status: $output"
    local expected="argv[0]: [$installer_name]
argv[1]: [hello]
argv[2]: []"
    expect_equal "installer's arguments" "$expected" "$(grep '^argv\[' <<<"$output")"
}

case_errors() {
    printf 'not an ELF file\n' >"$work/text"
    head -c 4096 -- "$RUNNER" >"$work/truncated-runner"
    # Runners that pack cannot attach a payload to soundly, each a copy of the runner with
    # some fields of its ELF header or section headers changed: FILE OFFSET VALUE WIDTH...
    local sections names
    sections=$(get_number "$RUNNER" 60 2)
    names=$(get_number "$RUNNER" 62 2)
    local changes
    while read -r -a changes; do
        cp -- "$RUNNER" "$work/${changes[0]}"
        local i
        for ((i = 1; i < ${#changes[@]}; i += 3)); do
            put_number "$work/${changes[0]}" "${changes[@]:i:3}"
        done
    done <<CHANGES
32-bit 4 1 1
big-endian 5 2 1
no-sections 40 0 8 60 0 2
extended-numbering 60 0 2 $(($(section_header_at "$RUNNER" 0) + 32)) $((sections + 1)) 8
names-index-extended 62 65535 2
names-index-out-of-range 62 $sections 2
section-outside $(($(section_header_at "$RUNNER" 1) + 32)) $((1 << 40)) 8
names-not-strings $(($(section_header_at "$RUNNER" "$names") + 4)) 1 4
CHANGES
    # objcopy inserts the added sections before the symbol table, so the payload is not last.
    printf 'payload' >"$work/payload"
    objcopy --add-section ".blobres=$work/payload" -- "$RUNNER" "$work/payload-not-last"
    mkdir "$work/dir"
    local long_name
    # shellcheck disable=SC2034 # used by the rows, through eval
    printf -v long_name '%078d' 0 # one byte over the limit
    local name arguments status message
    while IFS='|' read -r name arguments status message; do
        # A failed pack keeps an earlier output as it was and leaves nothing else behind.
        rm -rf -- "$work/out" && mkdir "$work/out"
        printf 'earlier\n' >"$work/out/runner"
        local actual=0
        eval "\"\$PACK\" $arguments --output \"\$work/out/runner\"" 2>"$work/stderr" || actual=$?
        expect_equal "$name: status" "$status" "$actual"
        # shellcheck disable=SC2053 # the expected message is a glob
        [[ $(<"$work/stderr") == *$message* ]] || fail "$name: message: $(<"$work/stderr")"
        expect_equal "$name: output directory" runner "$(ls -A -- "$work/out")"
        expect_equal "$name: earlier output" earlier "$(<"$work/out/runner")"
    done <<'ROWS'
missing runner|--runner $work/none --installer $INSTALLER|1|runner '*/none' does not exist
missing installer|--runner $RUNNER --installer $work/none|1|installer '*/none' does not exist
missing runtime|--runner $RUNNER --installer $INSTALLER --runtime $work/none|1|runtime '*/none' does not exist
missing archive|--runner $RUNNER --archive $work/none|1|archive '*/none' does not exist
installer is a directory|--runner $RUNNER --installer $work/dir|1|is not a regular file
runner is not ELF|--runner $work/text --installer $INSTALLER|1|is not a 64-bit ELF file
truncated runner|--runner $work/truncated-runner --installer $INSTALLER|1|its section header table lies outside the file
32-bit runner|--runner $work/32-bit --installer $INSTALLER|1|is not a 64-bit ELF file
big-endian runner|--runner $work/big-endian --installer $INSTALLER|1|is not a little-endian ELF file
runner without sections|--runner $work/no-sections --archive $work/text|1|has no section header table
extended section numbering|--runner $work/extended-numbering --archive $work/text|1|uses extended section numbering
extended string table index|--runner $work/names-index-extended --archive $work/text|1|uses extended section numbering
string table index out of range|--runner $work/names-index-out-of-range --archive $work/text|1|has no section-name string table
section outside the file|--runner $work/section-outside --archive $work/text|1|section 1 lies outside the file
names not a string table|--runner $work/names-not-strings --archive $work/text|1|is not a string table
payload not the last section|--runner $work/payload-not-last --archive $work/text|1|that is not its last section
name with a slash|--runner $RUNNER --installer $INSTALLER --installer-name a/b|1|is not a plain file name
name of the runtime|--runner $RUNNER --installer $INSTALLER --installer-name libstdc++.so.6 --runtime $RUNTIME|1|is the runtime library's name
name too long|--runner $RUNNER --installer $INSTALLER --installer-name $long_name|1|is too long (at most 77 bytes)
archive with installer|--runner $RUNNER --archive $work/text --installer $INSTALLER|2|cannot be combined
no payload|--runner $RUNNER|2|either --installer or --archive is required
unknown option|--runner $RUNNER --installer $INSTALLER --verbose|2|unknown argument '--verbose'
ROWS
    local actual=0
    "$PACK" --runner "$RUNNER" --installer "$INSTALLER" 2>"$work/stderr" || actual=$?
    expect_equal "status without --output" 2 "$actual"
}

case_listing() {
    # --list prints what tar prints for the same archive, line for line.
    dump_payload "$DEMO_RUNNER" "$work/payload.tar"
    expect_equal listing "$(TZ=UTC tar -tvf "$work/payload.tar")" "$(TZ=UTC "$PACK" --list "$DEMO_RUNNER")"
    expect_equal "check of the demo runner" \
        "$DEMO_RUNNER: payload sound: installer $installer_name, runtime libstdc++.so.6" \
        "$("$PACK" --check "$DEMO_RUNNER")"
    # The runner's own path is escaped as member names are.
    cp -- "$DEMO_RUNNER" "$work/"$'demo\e[1m\nrunner'
    expect_equal "check of the demo runner under an escaped name" \
        "$work/demo\\033[1m\\nrunner: payload sound: installer $installer_name, runtime libstdc++.so.6" \
        "$("$PACK" --check "$work/"$'demo\e[1m\nrunner')"

    # Other writers and entry types: pax headers, a long name, a symbolic link, a hard link, a
    # FIFO, odd modes and owners, a name with a newline and a backslash.
    local tree=$work/tree
    mkdir -p "$tree/VirdPlugin.Installer/sub"
    printf 'x' >"$tree/VirdPlugin.Installer/setup"
    printf 'yy' >"$tree/VirdPlugin.Installer/$(printf '%0120d' 0)"
    printf 'z' >"$tree/VirdPlugin.Installer/odd
name\\"
    ln -s setup "$tree/VirdPlugin.Installer/link"
    ln "$tree/VirdPlugin.Installer/setup" "$tree/VirdPlugin.Installer/hard"
    mkfifo "$tree/VirdPlugin.Installer/fifo"
    chmod 4751 "$tree/VirdPlugin.Installer/setup"
    chmod 1777 "$tree/VirdPlugin.Installer/sub"
    touch -d @1700000000 "$tree/VirdPlugin.Installer"/* "$tree/VirdPlugin.Installer"
    # An incremental archive lists each directory as a dumpdir entry (type D).
    local format options
    while read -r format options; do
        # shellcheck disable=SC2086 # the options are words
        tar -cf "$work/$format.tar" $options --owner=builder:1234 --group=4321 \
            -C "$tree" ./VirdPlugin.Installer
        attach "$work/$format.tar" "$work/$format-runner"
        expect_equal "listing of the $format archive" "$(TZ=UTC tar -tvf "$work/$format.tar")" \
            "$(TZ=UTC "$PACK" --list "$work/$format-runner")"
    done <<'FORMATS'
gnu --format=gnu
posix --format=posix
incremental --format=gnu --incremental
FORMATS
    # Its directories are extracted as directories.
    "$PACK" --extract "$work/incremental-runner" "$work/incremental"
    [ -d "$work/incremental/VirdPlugin.Installer/sub" ] || fail "dumpdir entry not extracted"
}

case_extraction() {
    umask 022
    local dir=$work/out
    mkdir -p "$dir/VirdPlugin.Installer" "$dir/elsewhere"
    # Files that are not members stay; a member's file is replaced, and a link planted at a
    # member's name is replaced, never written through.
    printf 'keep\n' >"$dir/keep"
    printf 'old\n' >"$dir/VirdPlugin.Installer/$installer_name"
    printf 'target\n' >"$dir/elsewhere/target"
    ln -s ../elsewhere/target "$dir/VirdPlugin.Installer/libstdc++.so.6"
    "$PACK" --extract "$DEMO_RUNNER" "$dir"
    cmp -- "$INSTALLER" "$dir/VirdPlugin.Installer/$installer_name"
    cmp -- "$RUNTIME" "$dir/VirdPlugin.Installer/libstdc++.so.6"
    [ ! -L "$dir/VirdPlugin.Installer/libstdc++.so.6" ] || fail "the planted link stayed"
    expect_equal "link target" target "$(<"$dir/elsewhere/target")"
    expect_equal "other file" keep "$(<"$dir/keep")"
    # The stored modes 775, 775 and 755, less the umask.
    expect_equal "modes" "755 755 755" "$(stat -c %a -- "$dir/VirdPlugin.Installer" \
        "$dir/VirdPlugin.Installer/$installer_name" "$dir/VirdPlugin.Installer/libstdc++.so.6" | xargs)"
    expect_equal "files" "VirdPlugin.Installer/libstdc++.so.6 VirdPlugin.Installer/$installer_name elsewhere/target keep" \
        "$(cd "$dir" && find . -type f -o -type l | sed 's|^\./||' | sort | xargs)"

    # A missing directory is made; the same bytes as tar writes.
    "$PACK" --extract "$DEMO_RUNNER" "$work/fresh"
    dump_payload "$DEMO_RUNNER" "$work/payload.tar"
    mkdir "$work/by-tar" && tar -xf "$work/payload.tar" -C "$work/by-tar"
    diff -r -- "$work/by-tar" "$work/fresh"

    # A member that cannot take its name (a folder holds it) fails, and leaves no temporary file.
    mkdir -p "$work/occupied/VirdPlugin.Installer/libstdc++.so.6/inside"
    local status=0
    "$PACK" --extract "$DEMO_RUNNER" "$work/occupied" 2>"$work/stderr" || status=$?
    expect_equal "status with a folder at a member's name" 1 "$status"
    grep -qF "cannot extract '$work/occupied/VirdPlugin.Installer/libstdc++.so.6': Is a directory" \
        "$work/stderr" || fail "message: $(<"$work/stderr")"
    expect_equal "files left beside the folder" "VirdPlugin.Installer/$installer_name" \
        "$(cd "$work/occupied" && find . -type f | sed 's|^\./||')"

    # A directory member that is a link to elsewhere is not followed.
    mkdir "$work/linked" "$work/outside"
    ln -s ../outside "$work/linked/VirdPlugin.Installer"
    status=0
    "$PACK" --extract "$DEMO_RUNNER" "$work/linked" 2>"$work/stderr" || status=$?
    expect_equal "status into a linked directory" 1 "$status"
    grep -qF "is not a directory" "$work/stderr" || fail "message: $(<"$work/stderr")"
    expect_equal "files outside" "" "$(ls -A -- "$work/outside")"

    # A member that would leave the directory: refused before anything is written.
    mkdir -p "$work/tree/VirdPlugin.Installer"
    printf 'x' >"$work/tree/VirdPlugin.Installer/setup"
    tar -cf "$work/escape.tar" -C "$work/tree" ./VirdPlugin.Installer/ \
        --transform 's|/setup$|/../../escaped|' ./VirdPlugin.Installer/setup
    attach "$work/escape.tar" "$work/escape-runner"
    status=0
    "$PACK" --extract "$work/escape-runner" "$work/escape/inner" 2>"$work/stderr" || status=$?
    expect_equal "status of an escaping member" 1 "$status"
    grep -qF "would be written outside" "$work/stderr" || fail "message: $(<"$work/stderr")"
    [ ! -e "$work/escape" ] || fail "something was written: $(find "$work/escape")"

    # Modes as tar gives them to an ordinary user: the stored ones less the umask, and never
    # writable by others, whatever the umask.
    rm -rf -- "$work/tree" && mkdir -p "$work/tree/VirdPlugin.Installer"
    printf '#!/bin/sh\n' >"$work/tree/VirdPlugin.Installer/setup"
    chmod 0777 "$work/tree/VirdPlugin.Installer" "$work/tree/VirdPlugin.Installer/setup"
    layout_tar "$work/open.tar" "$work/tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/setup
    attach "$work/open.tar" "$work/open-runner"
    local mask modes
    while read -r mask modes; do
        rm -rf -- "$work/masked"
        (umask "$mask" && "$PACK" --extract "$work/open-runner" "$work/masked")
        expect_equal "modes under umask $mask" "$modes" "$(stat -c %a -- \
            "$work/masked/VirdPlugin.Installer" "$work/masked/VirdPlugin.Installer/setup" | xargs)"
    done <<'MASKS'
000 775 775
002 775 775
022 755 755
077 700 700
MASKS
}

case_check_layout() {
    # Payloads that the runner reads but cannot use as a packaged installer: pack --check says
    # why. Each row names the members of its archive, made from empty files.
    local name members message
    while IFS='|' read -r name members message; do
        rm -rf -- "$work/tree" && mkdir -p "$work/tree/VirdPlugin.Installer/sub"
        local member
        for member in $members; do : >"$work/tree/$member"; done
        # shellcheck disable=SC2086 # the members are words
        tar -cf "$work/payload.tar" --no-recursion --hard-dereference -C "$work/tree" $members
        attach "$work/payload.tar" "$work/runner"
        local status=0
        "$PACK" --check "$work/runner" >"$work/stdout" 2>"$work/stderr" || status=$?
        if [ -z "$message" ]; then
            expect_equal "$name: status" 0 "$status"
        else
            expect_equal "$name: status" 1 "$status"
            [[ $(<"$work/stderr") == *"$message"* ]] || fail "$name: message: $(<"$work/stderr")"
            expect_equal "$name: standard output" "" "$(<"$work/stdout")"
        fi
    done <<'ROWS'
installer alone|VirdPlugin.Installer/setup|
installer and runtime|VirdPlugin.Installer/setup VirdPlugin.Installer/libstdc++.so.6|
no installer|VirdPlugin.Installer/libstdc++.so.6|holds no installer
two installers|VirdPlugin.Installer/setup VirdPlugin.Installer/other|more than one installer: setup, other
installer twice|VirdPlugin.Installer/setup VirdPlugin.Installer/setup|more than one installer: setup, setup
runtime twice|VirdPlugin.Installer/setup VirdPlugin.Installer/libstdc++.so.6 VirdPlugin.Installer/libstdc++.so.6|holds libstdc++.so.6 2 times
outside the work directory|setup|member 'setup' is refused by the runner, since it lies outside VirdPlugin.Installer/
in a subdirectory|VirdPlugin.Installer/sub/setup|member 'VirdPlugin.Installer/sub/setup' is refused by the runner, since it does not lie directly in VirdPlugin.Installer/
runtime under another name|VirdPlugin.Installer/setup VirdPlugin.Installer/libstdc++.so.6.0.30|is taken for the runtime library by its name, which pack takes only as libstdc++.so.6
ROWS

    # Names reach the terminal escaped, as --list prints them: an escape sequence in a member's
    # name stays text.
    rm -rf -- "$work/tree" && mkdir -p "$work/tree/VirdPlugin.Installer"
    local red=$'\e[31mred'
    : >"$work/tree/VirdPlugin.Installer/setup"
    : >"$work/tree/VirdPlugin.Installer/$red"
    layout_tar "$work/payload.tar" "$work/tree" VirdPlugin.Installer/setup "VirdPlugin.Installer/$red"
    attach "$work/payload.tar" "$work/runner"
    local status=0
    "$PACK" --check "$work/runner" 2>"$work/stderr" || status=$?
    expect_equal "escaped names: status" 1 "$status"
    [[ $(<"$work/stderr") == *'more than one installer: setup, \033[31mred ('* ]] ||
        fail "escaped names: message: $(<"$work/stderr")"
    [[ $(<"$work/stderr") != *$'\e'* ]] || fail "escaped names: an escape byte was printed"
}

case_inspect_errors() {
    printf 'not an ELF file\n' >"$work/text"
    cp -- "$work/text" "$work/$(printf '%b' 'text\033[31m\nname')"
    head -c 4096 -- "$DEMO_RUNNER" >"$work/truncated"
    # A changed byte in a header of a plain payload, which has no digest, and in a compressed one.
    "$PACK" --runner "$RUNNER" --installer "$INSTALLER" --plain --output "$work/damaged"
    cp -- "$DEMO_RUNNER" "$work/changed"
    local offset file
    for file in damaged changed; do
        offset=$(readelf -S -W -- "$work/$file" | sed -n 's/^ *\[ *[0-9]*\] \.blobres *PROGBITS *[0-9a-f]* \([0-9a-f]*\) .*/\1/p')
        printf 'X' | dd of="$work/$file" bs=1 seek=$((16#$offset + 512)) conv=notrunc status=none
    done
    local name file message command
    while IFS='|' read -r name file message; do
        for command in --list --check --info --extract; do
            rm -rf -- "$work/dir"
            local status=0 arguments=("$command" "$work/$(printf '%b' "$file")")
            [ "$command" != --extract ] || arguments+=("$work/dir")
            [ "$file" != runner ] || arguments[1]=$RUNNER
            "$PACK" "${arguments[@]}" >"$work/stdout" 2>"$work/stderr" || status=$?
            expect_equal "$name, $command: status" 1 "$status"
            [[ $(<"$work/stderr") == *"$message"* ]] || fail "$name, $command: message: $(<"$work/stderr")"
            [[ $(<"$work/stderr") != *$'\e'* ]] || fail "$name, $command: an escape byte was printed"
            expect_equal "$name, $command: standard output" "" "$(<"$work/stdout")"
            [ ! -e "$work/dir" ] || fail "$name, $command: the directory was made"
        done
    done <<'ROWS'
not ELF|text|is not an ELF file
name with escapes|text\033[31m\nname|/text\033[31m\nname' is not an ELF file
missing|none|cannot read runner
no payload|runner|has no .blobres section
cut short|truncated|is damaged
damaged archive|damaged|damaged archive at 512: header checksum
digest mismatch|changed|damaged payload: digest mismatch
ROWS
    local status=0
    "$PACK" --extract "$DEMO_RUNNER" 2>"$work/stderr" || status=$?
    expect_equal "status without a directory" 2 "$status"
}

case_unpacking_bomb() {
    # A runner of a few kilobytes whose payload unpacks to 2 GiB, made here from a small frame: its
    # archive, the work directory and an installer of zeros in 512-byte records (so nothing pads
    # it), is compressed as tar writes it, and only the frame lands on disk.
    local sandbox archive_size=$((512 + 512 + (1 << 31) + 1024))
    sandbox=$(dirname -- "$0")/../sandbox/run
    mkdir -p "$work/tree/VirdPlugin.Installer"
    truncate -s 2G "$work/tree/VirdPlugin.Installer/setup"
    env -u TAR_OPTIONS tar --create --file=- --blocking-factor=1 --directory="$work/tree" \
        --format=gnu --no-recursion --owner=root:0 --group=root:0 --mtime=@0 -- \
        ./VirdPlugin.Installer/ ./VirdPlugin.Installer/setup |
        zstd -q -3 --stream-size="$archive_size" -o "$work/frame.zst"
    rm -rf -- "$work/tree"
    # Its digest record, as pack writes one: compressed with zstd at level 3, the frame's size,
    # the archive's size and the frame's XXH3-128 digest.
    local frame_size digest
    frame_size=$(stat -c %s -- "$work/frame.zst")
    digest=$(xxhsum -H2 <"$work/frame.zst" | cut -d ' ' -f 1)
    printf 'VPDIGEST' >"$work/record"
    put_number "$work/record" 8 1 2
    put_number "$work/record" 10 2 1
    put_number "$work/record" 11 1 1
    put_number "$work/record" 12 3 4
    put_number "$work/record" 16 "$frame_size" 8
    put_number "$work/record" 24 "$archive_size" 8
    # shellcheck disable=SC2059 # the format is the digest's bytes as escapes
    printf "$(sed 's/../\\x&/g' <<<"$digest")" >>"$work/record"
    objcopy --add-section ".blobres=$work/frame.zst" \
        --add-section ".blobres.digest=$work/record" -- "$RUNNER" "$work/bomb"
    [[ $("$PACK" --info "$work/bomb") == *"unpacked size: $archive_size bytes"* ]] ||
        fail "the bomb is no runner: $("$PACK" --info "$work/bomb" 2>&1)"
    local unpacked
    unpacked=$("$PACK" --info "$DEMO_RUNNER" | sed -n 's/^unpacked size: \([0-9]*\) bytes$/\1/p')

    # Small file systems, tmpfs mounts of a private mount namespace: one of 1 MiB for TMPDIR, one
    # of 16 MiB to extract the bomb into, and one where the demo runner's members fit once but
    # not twice, with TMPDIR on it too.
    export work PACK DEMO_RUNNER archive_size unpacked
    export -f fail expect_equal
    local status=0
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$sandbox" --bare -- bash -c '
        set -euo pipefail
        mkdir "$work/tmp" "$work/small" "$work/once"
        mount -n -t tmpfs -o size=1m tmpfs "$work/tmp"
        mount -n -t tmpfs -o size=16m tmpfs "$work/small"
        mount -n -t tmpfs -o size=$((unpacked + (512 << 10))) tmpfs "$work/once"
        export TMPDIR=$work/tmp
        # Looking into it decodes it and writes nothing.
        expect_equal "check of the bomb" "$work/bomb: payload sound: installer setup" \
            "$("$PACK" --check "$work/bomb")"
        [[ $(TZ=UTC "$PACK" --list "$work/bomb") == *" root/root 2147483648 1970-01-01 00:00 ./VirdPlugin.Installer/setup" ]] ||
            fail "listing of the bomb: $("$PACK" --list "$work/bomb" 2>&1)"
        # Extracting it is refused before anything is written, with both sizes named.
        status=0
        "$PACK" --extract "$work/bomb" "$work/small/out" 2>"$work/stderr" || status=$?
        expect_equal "extracting the bomb: status" 1 "$status"
        expect_equal "extracting the bomb: message" \
            "virdplugin-pack: runner '"'"'$work/bomb'"'"': the payload unpacks to $archive_size bytes, but '"'"'$work/small/out'"'"' has 16777216 bytes free; extract it where there is room for it" \
            "$(<"$work/stderr")"
        expect_equal "written to the small file systems" "" "$(find "$work/tmp" "$work/small" -mindepth 1)"
        # A payload that fits once is written once, with TMPDIR on the same file system.
        TMPDIR=$work/once "$PACK" --extract "$DEMO_RUNNER" "$work/once/out" ||
            fail "extracting the demo runner into $((unpacked + (512 << 10))) bytes failed"
    ' || status=$?
    [ "$status" -ne 77 ] || skip "no private mount namespace here"
    [ "$status" -eq 0 ] || fail "in the small file systems: status $status"
}

case_runtime_warnings() {
    # A runtime that the installer would never load is packed all the same, with a warning.
    command -v cc >/dev/null || skip "no C compiler"
    printf 'int main(void) { return 0; }\n' >"$work/installer.c"
    cc -o "$work/c-installer" "$work/installer.c"
    printf '#include <string>\nint main(int argc, char**) { return std::to_string(argc).size() > 5; }\n' \
        >"$work/installer.cpp"
    "$CXX" -o "$work/no-runpath" "$work/installer.cpp"
    # shellcheck disable=SC2016 # $ORIGIN is for the dynamic linker
    "$CXX" -o "$work/runpath" -Wl,-rpath,'$ORIGIN',--enable-new-dtags "$work/installer.cpp"
    # shellcheck disable=SC2016
    "$CXX" -o "$work/rpath" -Wl,-rpath,'$ORIGIN',--disable-new-dtags "$work/installer.cpp"
    # shellcheck disable=SC2016
    "$CXX" -o "$work/other-runpath" -Wl,-rpath,'$ORIGIN/lib:/opt/lib',--enable-new-dtags "$work/installer.cpp"
    printf '#!/bin/sh\n' >"$work/script"
    local name installer message
    while IFS='|' read -r name installer message; do
        local status=0
        "$PACK" --runner "$RUNNER" --installer "$work/$installer" --runtime "$RUNTIME" \
            --glibc-floor "$this_glibc" --output "$work/packed" 2>"$work/stderr" || status=$?
        expect_equal "$name: status" 0 "$status"
        [ -x "$work/packed" ] || fail "$name: not packed"
        if [ -z "$message" ]; then
            expect_equal "$name: standard error" "" "$(<"$work/stderr")"
        else
            [[ $(<"$work/stderr") == *"warning: installer '$work/$installer' $message"* ]] ||
                fail "$name: message: $(<"$work/stderr")"
        fi
        # --check of the packed runner gives the same warning, and still ends 0.
        "$PACK" --check "$work/packed" >/dev/null 2>"$work/stderr"
        [ -z "$message" ] || [[ $(<"$work/stderr") == *"$message"* ]] || fail "$name: check: $(<"$work/stderr")"
        rm -f -- "$work/packed"
    done <<ROWS
C program|c-installer|does not need libstdc++.so.6: the packaged libstdc++.so.6 is never loaded
script|script|is not a 64-bit ELF program: the packaged libstdc++.so.6 is never loaded
C++ program without RUNPATH|no-runpath|has no \$ORIGIN in its RUNPATH or RPATH: it loads the system's libstdc++.so.6
C++ program with another RUNPATH|other-runpath|has no \$ORIGIN in its RUNPATH or RPATH
C++ program with RUNPATH \$ORIGIN|runpath|
C++ program with RPATH \$ORIGIN|rpath|
ROWS
    # The demo installer is built with RUNPATH \$ORIGIN: packing it warns of nothing.
    "$PACK" --runner "$RUNNER" --installer "$INSTALLER" --runtime "$RUNTIME" \
        --glibc-floor "$this_glibc" --output "$work/packed" 2>"$work/stderr"
    expect_equal "demo installer: warnings" "" "$(<"$work/stderr")"
}

case_forms() {
    # Each form: what --info says of it (with whether the runner keeps the unpacked files), the
    # digest that xxhsum computes over the stored bytes, and the members, which come out byte for
    # byte.
    local name form args info files
    while IFS='|' read -r name form args info files; do
        # shellcheck disable=SC2086 # the arguments are words
        "$PACK" --runner "$RUNNER" --installer "$INSTALLER" --runtime "$RUNTIME" $args \
            --output "$work/$name"
        [ "$name" = "$form" ] || cp -- "$work/$name" "$work/$form"
        dump_stored "$work/$form" "$work/$form.stored"
        local stored unpacked digest
        stored=$(stat -c %s -- "$work/$form.stored")
        dump_payload "$work/$form" "$work/$form.tar"
        unpacked=$(stat -c %s -- "$work/$form.tar")
        digest=none
        [ "$form" = plain ] ||
            digest="XXH3-128 $(xxhsum -H2 <"$work/$form.stored" | cut -d ' ' -f 1) (matches)"
        expect_equal "$form: --info" "form: $form
$info
stored size: $stored bytes
unpacked size: $unpacked bytes
digest: $digest
unpacked files: $files once the installer ends" "$("$PACK" --info "$work/$form")"
        rm -rf -- "$work/out"
        "$PACK" --extract "$work/$form" "$work/out"
        cmp -- "$INSTALLER" "$work/out/VirdPlugin.Installer/$(basename -- "$INSTALLER")"
        cmp -- "$RUNTIME" "$work/out/VirdPlugin.Installer/libstdc++.so.6"
    done <<'ROWS'
kept|compressed|--keep-files|codec: zstd, level 19|kept
stored-kept|stored|--store --keep-files|codec: none|kept
compressed|compressed||codec: zstd, level 19|removed
stored|stored|--store|codec: none|removed
plain|plain|--plain|codec: none|kept
ROWS
    [ "$(stat -c %s -- "$work/compressed")" -lt "$(stat -c %s -- "$work/stored")" ] ||
        fail "the compressed runner is not smaller than the stored one"
    # A level of its own, and what the frame says of itself: content size, checksum and a window
    # of at most 8 MiB.
    "$PACK" --runner "$RUNNER" --installer "$INSTALLER" --level 1 --output "$work/level-1"
    [[ $("$PACK" --info "$work/level-1") == *"codec: zstd, level 1"* ]] || fail "--level 1 not used"
    dump_stored "$work/compressed" "$work/frame.zst"
    local frame
    frame=$(zstd -lv -- "$work/frame.zst")
    [[ $frame == *"Check: XXH64"* ]] || fail "no frame checksum: $frame"
    [[ $frame == *"Decompressed Size:"*"($(stat -c %s -- "$work/compressed.tar") B)"* ]] ||
        fail "no content size: $frame"

    # Wrong combinations and levels are usage errors.
    local arguments
    while read -r arguments; do
        local status=0
        # shellcheck disable=SC2086 # the arguments are words
        "$PACK" --runner "$RUNNER" --installer "$INSTALLER" $arguments --output "$work/wrong" \
            2>/dev/null || status=$?
        expect_equal "$arguments: status" 2 "$status"
        [ ! -e "$work/wrong" ] || fail "$arguments: an output was written"
    done <<'ROWS'
--level 0
--level 23
--level x
--level
--store --plain
--store --level 3
--plain --keep-files
--glibc-floor two
--glibc-floor 2.
--glibc-floor
ROWS
}

if [ $# -ne 1 ] || ! declare -F "case_$1" >/dev/null; then fail "usage: $0 CASE"; fi
"case_$1"

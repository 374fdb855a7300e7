#!/usr/bin/env bash
# scripts/check-floor on programs that fit the floor and on programs that do not: each need that
# breaks the rule is named with its symbols, and the status tells the three outcomes apart. On
# packaged runners it names each member of the payload that would not run on the floor.
# Usage: check_floor_test.sh CHECK_FLOOR RUNNER DYNAMIC_PROGRAM STATIC_PROGRAM
# Environment: PACK (the pack command), RUNTIME (the build machine's libstdc++.so.6), CXX, and
# DEMO_RUNNER (the build's packaged demo runner).
source "$(dirname -- "$0")/../support/lib.sh"
check_floor=$1 runner=$2 dynamic_program=$3 static_program=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/check-floor-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Packaged runners: `packed NAME INSTALLER [RUNTIME]` makes $work/NAME, whose installer is "setup".
packed() {
    local args=(--runner "$runner" --installer "$2" --installer-name setup)
    [ $# -lt 3 ] || args+=(--runtime "$3")
    "$PACK" "${args[@]}" --output "$work/$1" >"$work/$1.log" 2>&1 ||
        fail "pack failed for $1: $(cat "$work/$1.log")"
}
# A runtime library of the oldest kind: it defines only the first GLIBCXX_ and CXXABI_ versions.
printf 'GLIBCXX_3.4 { global: *; };\nCXXABI_1.3 { };\n' >"$work/oldest.map"
echo 'void oldest_runtime_function() {}' >"$work/oldest.cpp"
"$CXX" -shared -fPIC -nostdlib -Wl,-soname,libstdc++.so.6 -Wl,--version-script="$work/oldest.map" \
    -o "$work/libstdc++.so.6" "$work/oldest.cpp"
printf '#!/bin/sh\necho installed\n' >"$work/setup.sh"
packed dynamic "$dynamic_program"
packed static "$static_program"
packed script "$work/setup.sh"
packed with_runtime "$dynamic_program" "$RUNTIME"
packed with_oldest_runtime "$dynamic_program" "$work/libstdc++.so.6"
# Payloads that pack does not write, attached with objcopy: compressed, and not an archive.
mkdir -p "$work/tree/VirdPlugin.Installer"
cp "$static_program" "$work/tree/VirdPlugin.Installer/setup"
tar -C "$work/tree" --zstd -cf "$work/static.tar.zst" --owner=0 --group=0 VirdPlugin.Installer
objcopy --add-section .blobres="$work/static.tar.zst" "$runner" "$work/compressed"
objcopy --add-section .blobres="$work/setup.sh" "$runner" "$work/not_an_archive"
member=VirdPlugin.Installer/setup

# name | arguments | status | lines the output must have (separated by ";")
cases=(
    "runner fits|$runner|0|$runner: fits: needs GLIBC_2."
    "runner under a lower floor|--glibc 2.2.5 $runner|1|$runner: needs GLIBC_2.9 (pipe2), above the floor GLIBC_2.2.5"
    "C++ program of this toolchain|$dynamic_program|1|$dynamic_program: needs GLIBC_2.34 (__libc_start_main), above the floor GLIBC_2.17;$dynamic_program: needs libstdc++.so.6, a library outside glibc;$dynamic_program: needs GLIBCXX_3.4 ("
    "one bad among good|$runner $dynamic_program|1|$runner: fits;$dynamic_program: needs libstdc++.so.6"
    "static program|$static_program|2|not a dynamically linked program"
    "not ELF|$0|2|not an ELF file"
    "no floor|--glibc two $runner|2|is not a version"
    "demo runner: its runner fits, its installer does not|$DEMO_RUNNER|1|$DEMO_RUNNER: fits: needs GLIBC_2.;$DEMO_RUNNER: installer VirdPlugin.Installer/;: needs GLIBC_2.34 (__libc_start_main), above the floor GLIBC_2.17"
    "payload: dynamic installer at Debian 11's glibc|--glibc 2.31 $work/dynamic|1|$work/dynamic: fits: needs GLIBC_2.;$work/dynamic: installer $member: needs GLIBC_2.34 (__libc_start_main), above the floor GLIBC_2.31;$work/dynamic: installer $member: needs libstdc++.so.6, which the payload does not carry"
    "payload: static installer at Debian 11's glibc|--glibc 2.31 $work/static|0|$work/static: fits: needs GLIBC_2.;$work/static: installer $member: fits: statically linked"
    "payload: script installer|$work/script|0|$work/script: installer $member: fits: a script"
    "payload: installer and runtime of this system, at its glibc|--glibc 2.36 $work/with_runtime|0|$work/with_runtime: installer $member: fits: needs GLIBC_2.34 at most;$work/with_runtime: runtime VirdPlugin.Installer/libstdc++.so.6: fits: needs GLIBC_2.36 at most"
    "payload: runtime of this system at Debian 11's glibc|--glibc 2.31 $work/with_runtime|1|$work/with_runtime: runtime VirdPlugin.Installer/libstdc++.so.6: needs GLIBC_2.36 (arc4random), above the floor GLIBC_2.31;$work/with_runtime: installer $member: needs GLIBC_2.34"
    "payload: runtime older than the installer|--glibc 2.36 $work/with_oldest_runtime|1|$work/with_oldest_runtime: installer $member: needs GLIBCXX_3.4.21 (;which the packaged libstdc++.so.6 lacks;$member: needs CXXABI_1.3.9 (;$work/with_oldest_runtime: runtime VirdPlugin.Installer/libstdc++.so.6: fits"
    "payload: compressed|--glibc 2.31 $work/compressed|0|$work/compressed: installer $member: fits: statically linked"
    "payload: not an archive|$work/not_an_archive|2|tar cannot read its payload"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name arguments expected_status expected_lines <<<"$row"
    echo "# $name" >&2
    status=0
    # shellcheck disable=SC2086 # the arguments are words without blanks
    output=$("$check_floor" $arguments 2>&1) || status=$?
    [ "$status" = "$expected_status" ] || fail "$name: status $status, expected $expected_status:"$'\n'"$output"
    IFS=';' read -r -a lines <<<"$expected_lines"
    for line in "${lines[@]}"; do
        grep -qF -- "$line" <<<"$output" || fail "$name: no '$line' in:"$'\n'"$output"
    done
done

# Without zstd, a compressed payload cannot be unpacked: the check names the missing tool. PATH
# holds every program of /usr/bin but zstd.
mkdir "$work/bin"
for program in /usr/bin/*; do
    [ "${program##*/}" = zstd ] || ln -s -- "$program" "$work/bin/"
done
status=0
output=$(PATH=$work/bin "$check_floor" "$work/compressed" 2>&1) || status=$?
[ "$status" = 2 ] || fail "without zstd: status $status, expected 2:"$'\n'"$output"
grep -qF -- "zstd is missing (Debian package zstd): the payload of $work/compressed is compressed" \
    <<<"$output" || fail "without zstd: $output"

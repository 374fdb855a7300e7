#!/usr/bin/env bash
# scripts/check-floor on programs that fit the floor and on programs that do not: each need that
# breaks the rule is named with its symbols, and the status tells the three outcomes apart.
# Usage: check_floor_test.sh CHECK_FLOOR RUNNER DYNAMIC_PROGRAM STATIC_PROGRAM
set -euo pipefail
export LC_ALL=C
check_floor=$1 runner=$2 dynamic_program=$3 static_program=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# name | arguments | status | lines the output must have (separated by ";")
cases=(
    "runner fits|$runner|0|$runner: fits: needs GLIBC_2."
    "runner under a lower floor|--glibc 2.2.5 $runner|1|$runner: needs GLIBC_2.9 (pipe2), above the floor GLIBC_2.2.5"
    "C++ program of this toolchain|$dynamic_program|1|$dynamic_program: needs GLIBC_2.34 (__libc_start_main), above the floor GLIBC_2.17;$dynamic_program: needs libstdc++.so.6, a library outside glibc;$dynamic_program: needs GLIBCXX_3.4 ("
    "one bad among good|$runner $dynamic_program|1|$runner: fits;$dynamic_program: needs libstdc++.so.6"
    "static program|$static_program|2|not a dynamically linked program"
    "not ELF|$0|2|not an ELF file"
    "no floor|--glibc two $runner|2|is not a version"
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

# shellcheck shell=bash
# Shared helpers of the fault tests, on top of the end-to-end helpers (tests/e2e/lib.sh). Each
# fault test runs as root inside tests/sandbox/run, starts packaged runners as root directly (root
# mode is where the runner writes and starts files) and checks the exit status, the exact trace
# line, and that nothing that was there before is lost.
source "$(dirname -- "${BASH_SOURCE[0]}")/../e2e/lib.sh"

# The name of the installer in every payload of the fault tests.
readonly installer_name=setup

# Leaves a work directory as a successful earlier run leaves it: the report installer unpacked as
# $work_dir/setup and started once. The report of that start is removed, so that report_count
# counts only the installers of the fault under test.
install_earlier() {
    pack_installer earlier "$installer_name"
    run_chain earlier "$e2e_dir/earlier" -debug
    expect_status earlier 0
    only_report >/dev/null
    rm -rf "${reports_dir:?}"/*
}

# "OFFSET SIZE" of the section NAME in the ELF file FILE, in decimal bytes.
named_section() { # FILE NAME
    local offset='' size=''
    read -r size offset < <(objdump -h -- "$1" | awk -v name="$2" '$2 == name { print $3, $6 }') ||
        true
    [ -n "$offset" ] || fail "$1 has no $2 section"
    echo "$((16#$offset)) $((16#$size))"
}

# "OFFSET SIZE" of the payload section ".blobres" in the packaged runner FILE, in decimal bytes.
payload_section() { named_section "$1" .blobres; }

# Changes the byte at OFFSET of FILE (its lowest bit is flipped), leaving every other byte.
change_byte() { # FILE OFFSET
    local value
    value=$(od -An -tu1 -j "$2" -N 1 -- "$1" | tr -d ' ')
    [ -n "$value" ] || fail "$1 has no byte at $2"
    # shellcheck disable=SC2059 # the format is the octal escape of the new byte
    printf "\\$(printf '%03o' $((value ^ 1)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

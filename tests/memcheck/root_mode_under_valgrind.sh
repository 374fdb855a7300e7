#!/usr/bin/env bash
# The runner's root mode runs clean under valgrind's memcheck: no memory error and no definitely
# lost block, while it unpacks its payload and starts its installer. Two runs: the first with the
# trace on and no work directory yet, the second without the trace over the files of the first.
#
# Root mode writes /tmp/VirdPlugin.Installer, so the runs happen as root in the test sandbox
# (tests/sandbox/run), which has a /tmp of its own. Skipped (77) when not root or when the sandbox
# cannot be made here.
#
#   root_mode_under_valgrind.sh RUNNER INSTALLER
# RUNNER is a packaged runner whose only payload member is INSTALLER, named
# VirdPlugin.Installer/setup.
set -euo pipefail
export LC_ALL=C

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() {
    echo "skipped: $*" >&2
    exit 77
}

if [ "${MEMCHECK_IN_NAMESPACE:-}" != 1 ]; then
    [ $# -eq 2 ] || fail "usage: ${0##*/} RUNNER INSTALLER"
    [ "$(id -u)" -eq 0 ] || skip "needs root to make a private /tmp"
    command -v valgrind >/dev/null || fail "valgrind is missing (scripts/setup installs it)"
    # The runner and the installer come in on descriptors 3 and 4: the build tree may itself lie
    # under the /tmp that the sandbox hides (this script is kept visible there).
    self=$(readlink -f -- "$0")
    MEMCHECK_IN_NAMESPACE=1 exec "$(dirname -- "$self")/../sandbox/run" --keep "$self" -- "$self" \
        3<"$1" 4<"$2"
fi

umask 022
mkdir /tmp/memcheck
cat <&3 >/tmp/memcheck/runner
cat <&4 >/tmp/memcheck/installer
exec 3<&- 4<&-
chmod 0755 /tmp/memcheck/runner

# Runs the runner under memcheck with the given arguments; NAME.out gets its standard output,
# NAME.valgrind valgrind's report. The installer is a program of its own: it is not followed.
memcheck() { # NAME ARG...
    local name=$1
    shift
    local status=0
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --trace-children=no --log-file="/tmp/memcheck/$name.valgrind" \
        /tmp/memcheck/runner "$@" >"/tmp/memcheck/$name.out" 2>&1 || status=$?
    [ $status -eq 0 ] ||
        fail "$name: status $status (99: memcheck found errors)"$'\n'"$(cat "/tmp/memcheck/$name.out" "/tmp/memcheck/$name.valgrind")"
    grep -q "ERROR SUMMARY: 0 errors" "/tmp/memcheck/$name.valgrind" ||
        fail "$name: no clean memcheck summary"$'\n'"$(cat "/tmp/memcheck/$name.valgrind")"
}

# Under valgrind the reader must still read the runner's own file through /proc/self/exe, not
# valgrind's: the installer can only come from the payload.
expect_installer() { # NAME
    local unpacked=/tmp/VirdPlugin.Installer/setup
    [ -f "$unpacked" ] || fail "$1: nothing unpacked; output: $(cat "/tmp/memcheck/$1.out")"
    cmp -s "$unpacked" /tmp/memcheck/installer || fail "$1: the unpacked installer differs"
    [ "$(stat -c %a "$unpacked")" = 555 ] || fail "$1: installer mode $(stat -c %a "$unpacked")"
}

memcheck first -debug
grep -qxF "Found file './VirdPlugin.Installer/setup' ($(stat -c %s /tmp/memcheck/installer) bytes)" \
    /tmp/memcheck/first.out || fail "first: the trace shows no payload:"$'\n'"$(cat /tmp/memcheck/first.out)"
expect_installer first
memcheck second
[ ! -s /tmp/memcheck/second.out ] || fail "second: output without -debug: $(cat /tmp/memcheck/second.out)"
expect_installer second
echo "root mode ran clean under memcheck, twice"

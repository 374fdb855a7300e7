#!/usr/bin/env bash
# A file-size limit on the traced output (ulimit -f) that is reached exactly at the first
# "args N:" line, where the installer is about to start: the runner that writes that line is
# ended by SIGXFSZ, the installer never starts, and no one is told that it did. Root mode ends
# by the signal, not with 0, whether started by root or through pkexec (whose status a wrapper
# bound over /usr/bin/pkexec notes).
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
readonly statuses=$e2e_dir/statuses
mkdir -m 1777 "$statuses"
printf '#!/bin/sh\n%s "$@"\nstatus=$?\necho $status >%s/pkexec\nexit $status\n' \
    "$real_pkexec" "$statuses" >"$e2e_dir/status-pkexec"
wrap_pkexec "$e2e_dir/status-pkexec"

# Runs the runner with -debug, appending to the regular file NAME.out (a limit does not apply to
# a pipe) after 1 MiB of filler, so that a limit reached in the trace lies above the installer's
# size and leaves its copy alone; under the file-size limit LIMIT in bytes when given, as START says: "user" through pkexec, or
# "root" directly; waits until every process of the chain has ended (they hold its standard
# error) and leaves its status in NAME.status.
run_limited() { # NAME START [LIMIT]
    local out=$e2e_dir/$1 limit=()
    [ $# -lt 3 ] || limit=(prlimit --fsize="$3")
    local command=("${limit[@]}" "$e2e_dir/runner" -debug)
    [ "$2" = root ] || command=("${as_user_command[@]}" "${command[@]}")
    {
        local status=0
        head -c 1M /dev/zero >"$out.out"
        "${command[@]}" >>"$out.out" || status=$?
        echo "$status" >"$out.status"
    } 2>&1 | timeout "$chain_seconds" cat >"$out.err" || fail "$1: the chain did not end"
}

for start in root user; do
    note "$start"
    rm -rf "$work_dir" "${reports_dir:?}"/* "${statuses:?}"/*
    run_limited "$start-unlimited" "$start"
    # The byte at which the first "args" line starts, and a limit a few bytes into that line.
    offset=$(grep -a -b -m 1 '^args 0: ' "$(chain_out "$start-unlimited")" | cut -d: -f1)
    [ -n "$offset" ] || fail "$start: no args line:"$'\n'"$(tr -d '\0' <"$(chain_out "$start-unlimited")")"
    wait_for_reports 1

    rm -rf "${reports_dir:?}"/* "${statuses:?}"/*
    run_limited "$start" "$start" $((offset + 6))
    expect_not_started "$start"
    if [ "$start" = root ]; then
        status=$(chain_status "$start")
    else
        [ -f "$statuses/pkexec" ] || fail "user: pkexec did not run"
        status=$(cat "$statuses/pkexec")
    fi
    # 128 + SIGXFSZ (25), as the shell reports a process ended by that signal.
    [ "$status" = 153 ] || fail "$start: the root runner's status is $status, not the end by SIGXFSZ (153)"
done

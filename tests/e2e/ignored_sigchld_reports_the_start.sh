#!/usr/bin/env bash
# A caller that ignores SIGCHLD (a disposition that a program hands on to what it starts) still
# learns from the runner's trace how the elevation ended: the child that waits for pkexec
# restores the default first, so it sees pkexec's real status, and root mode runs its probe as
# usual.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
for start in user root; do
    note "$start"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    command=(env --ignore-signal=CHLD "$e2e_dir/runner" -debug)
    [ "$start" = root ] || command=("${as_user_command[@]}" "${command[@]}")
    run_chain "$start" "${command[@]}"
    expect_status "$start" 0
    if [ "$start" = user ]; then
        expect_line "$start" "RunRunner: User allowed elevation, starting as root"
        expect_no_line "$start" "RunRunner: User cancelled elevation, not start"
    fi
    grep -q '^Version libstdc++: [1-9]' "$(chain_out "$start")" ||
        fail "$start: the probe found no level:"$'\n'"$(cat "$(chain_out "$start")")"
    only_report >/dev/null
done

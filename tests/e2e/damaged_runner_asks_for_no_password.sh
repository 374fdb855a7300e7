#!/usr/bin/env bash
# A runner whose payload is damaged would be refused as root, so user mode checks the digest
# before it starts pkexec: the user is never asked for a password for it. A runner started
# through the dynamic loader (`ld-linux-x86-64.so.2 ./setup`, as people do on a noexec mount)
# would relaunch the loader, whose file is not a runner: user mode sees that and says to start the
# runner file itself. Either way it traces why under -debug, starts no pkexec (a wrapper bound over
# /usr/bin/pkexec records every start), creates no work directory and ends with status 0, as any
# refused relaunch does. The same runner whole and started directly is relaunched through that
# wrapper, which shows that the wrapper records.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly starts=$e2e_dir/pkexec-starts
mkdir -m 1777 "$starts"
printf '#!/bin/sh\ntouch %s/$$\nexec %s "$@"\n' "$starts" "$real_pkexec" >"$e2e_dir/recording-pkexec"
wrap_pkexec "$e2e_dir/recording-pkexec"

pack_installer runner setup
damaged_copy "$e2e_dir/runner" "$e2e_dir/damaged"
chmod 0755 "$e2e_dir/runner" "$e2e_dir/damaged"

loader=$(readlink -f /lib64/ld-linux-x86-64.so.2)
# case | runner | started through | the refusal ("" when relaunched)
rows=(
    "damaged|damaged||damaged payload: digest mismatch"
    "loader|runner|$loader|$loader is not a runner: start the runner file itself"
    "runner|runner||"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name runner through refusal <<<"$row"
    note "$name"
    rm -rf "$work_dir" "${reports_dir:?}"/* "${starts:?}"/*
    start=("$e2e_dir/$runner")
    [ -z "$through" ] || start=("$through" "${start[@]}")
    run_chain "$name" "${as_user_command[@]}" "${start[@]}" -debug
    expect_status "$name" 0
    expect_line "$name" "Exit runner"
    if [ -n "$refusal" ]; then
        expect_line "$name" "Relaunch refused: $refusal"
        expect_no_line "$name" "Fork for pkexec"
        [ -z "$(ls -A "$starts")" ] || fail "$name: pkexec was started"
        [ ! -e "$work_dir" ] || fail "$name: the work directory was made"
        expect_not_started "$name"
    else
        expect_line "$name" "RunRunner: User allowed elevation, starting as root"
        [ "$(ls -A "$starts" | wc -l)" -eq 1 ] || fail "$name: pkexec was not started once"
        only_report >/dev/null
    fi
done

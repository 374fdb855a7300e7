#!/usr/bin/env bash
# A runner whose payload is damaged would be refused as root, so user mode checks the digest
# before it starts pkexec: the user is never asked for a password for it. It traces why under
# -debug, starts no pkexec (a wrapper bound over /usr/bin/pkexec records every start), creates no
# work directory and ends with status 0, as any refused relaunch does. The same runner whole is
# relaunched through that wrapper, which shows that the wrapper records.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly starts=$e2e_dir/pkexec-starts
mkdir -m 1777 "$starts"
printf '#!/bin/sh\ntouch %s/$$\nexec %s "$@"\n' "$starts" "$real_pkexec" >"$e2e_dir/recording-pkexec"
wrap_pkexec "$e2e_dir/recording-pkexec"

pack_installer runner setup
read -r offset size < <(objdump -h -- "$e2e_dir/runner" |
    awk '$2 == ".blobres" { print $6, $3 }')
# A changed byte in the middle of the payload.
cp "$e2e_dir/runner" "$e2e_dir/damaged"
at=$((16#$offset + 16#$size / 2))
value=$(od -An -tu1 -j "$at" -N 1 -- "$e2e_dir/damaged" | tr -d ' ')
# shellcheck disable=SC2059 # the format is the octal escape of the new byte
printf "\\$(printf '%03o' $((value ^ 1)))" | dd of="$e2e_dir/damaged" bs=1 seek="$at" conv=notrunc status=none
chmod 0755 "$e2e_dir/runner" "$e2e_dir/damaged"

# runner | relaunched: yes or no
for row in "damaged|no" "runner|yes"; do
    IFS='|' read -r runner relaunched <<<"$row"
    note "$runner"
    rm -rf "$work_dir" "${reports_dir:?}"/* "${starts:?}"/*
    run_chain "$runner" "${as_user_command[@]}" "$e2e_dir/$runner" -debug
    expect_status "$runner" 0
    expect_line "$runner" "Exit runner"
    if [ "$relaunched" = no ]; then
        expect_line "$runner" "Relaunch refused: damaged payload: digest mismatch"
        expect_no_line "$runner" "Fork for pkexec"
        [ -z "$(ls -A "$starts")" ] || fail "$runner: pkexec was started"
        [ ! -e "$work_dir" ] || fail "$runner: the work directory was made"
        expect_not_started "$runner"
    else
        expect_line "$runner" "RunRunner: User allowed elevation, starting as root"
        [ "$(ls -A "$starts" | wc -l)" -eq 1 ] || fail "$runner: pkexec was not started once"
        only_report >/dev/null
    fi
done

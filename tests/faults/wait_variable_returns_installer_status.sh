#!/usr/bin/env bash
# Unattended runs: with VIRDPLUGIN_WAIT=1 in root's environment the runner waits for the installer
# and ends with its exit status, or 128 plus the number of the signal that ended it. Without it,
# the runner ends with 0 as soon as the installer has started, while the installer runs on.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

# Script installers that end as told.
for ending in "exit 0" "exit 7" 'kill -TERM $$'; do
    name=${ending//[^a-zA-Z0-9]/-}
    printf '#!/bin/sh\n%s\n' "$ending" >"$e2e_dir/$name"
    chmod 0755 "$e2e_dir/$name"
    "$E2E_PACK" --runner "$E2E_RUNNER" --installer "$e2e_dir/$name" --installer-name setup \
        --output "$e2e_dir/runner-$name" >/dev/null || fail "pack failed for $name"
done

# installer's ending | the runner's status
rows=(
    "exit 0|0"
    "exit 7|7"
    'kill -TERM $$|143'
)
for row in "${rows[@]}"; do
    IFS='|' read -r ending status <<<"$row"
    note "$ending"
    name=${ending//[^a-zA-Z0-9]/-}
    run_chain "$name" env VIRDPLUGIN_WAIT=1 "$e2e_dir/runner-$name"
    expect_status "$name" "$status"
done

note "without VIRDPLUGIN_WAIT"
pack_installer held setup
rm -rf "${reports_dir:?}"/*
touch "$e2e_dir/hold"
status=0
"$e2e_dir/held" >"$e2e_dir/held.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the runner ended with $status"
wait_for_reports 1
installer=$(reports)
kill -0 "$installer" 2>/dev/null || fail "the installer did not run on after the runner ended"
rm "$e2e_dir/held.$installer"
run_chain exit-7-unwaited env VIRDPLUGIN_WAIT=0 "$e2e_dir/runner-exit-7"
expect_status exit-7-unwaited 0

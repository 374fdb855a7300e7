#!/usr/bin/env bash
# On a read-only /tmp root mode ends with status 1: it cannot create the work directory (EROFS,
# 30) or, when an earlier run left one, cannot unpack into it; nothing changes and nothing starts.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner "$installer_name"
# earlier run | the root runner's line
rows=(
    "none|Create dir failed: 30"
    "installed|Error extracting resource: $work_dir/$installer_name"
)
for row in "${rows[@]}"; do
    IFS='|' read -r earlier line <<<"$row"
    note "earlier run: $earlier"
    mount -n -o remount,rw /tmp
    rm -rf "$work_dir"
    [ "$earlier" = none ] || install_earlier
    mount -n -o remount,ro /tmp
    before=$(snapshot /tmp)

    run_chain read_only "$e2e_dir/runner" -debug
    expect_status read_only 1
    expect_line read_only "$line"
    expect_unchanged /tmp "$before" snapshot /tmp
    expect_not_started "$earlier"
done

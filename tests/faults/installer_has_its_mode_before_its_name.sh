#!/usr/bin/env bash
# The installer is executable (0555) from the moment it has its name in the work directory: a
# run going on at the same time may start it at once. A preloaded rename records each file's mode
# when it takes its name, so a name given before the mode shows in every run, not only when two
# runs happen to meet (twenty_root_runs_at_once_stay_whole).
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${FAULTS_RENAME_RECORDS_MODE:-}" ] ||
    fail "FAULTS_RENAME_RECORDS_MODE is not set (see CMakeLists.txt)"

pack_installer runner "$installer_name"
log=$e2e_dir/renames
for round in "empty work directory" "over the earlier installer"; do
    note "$round"
    rm -f "$log"
    run_chain named env RENAME_LOG="$log" LD_PRELOAD="$FAULTS_RENAME_RECORDS_MODE" \
        "$e2e_dir/runner" -debug
    expect_status named 0
    # The installer's lines: its name, whether given as a path or relative to a directory.
    modes=$(awk -v name="$installer_name" '$2 == name || $2 ~ ("/" name "$") { print $1 }' "$log")
    [ -n "$modes" ] || fail "no rename or link gave the installer its name:"$'\n'"$(cat "$log")"
    for mode in $modes; do
        [ "$mode" = 555 ] || fail "the installer took its name with mode $mode"
    done
done

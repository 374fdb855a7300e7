#!/usr/bin/env bash
# One run at a time: the installer of a run may load the runtime library beside it at any moment,
# so a second run (of the same product or another) unpacks nothing while the first one's
# installer runs. It says that it waits, and once that installer has ended it unpacks and starts
# its own. Another user cannot hold the runs up: the lock is on a file that only root can open,
# and a lock that they take on the work directory itself holds nothing.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly other_user=daemon
pack_installer first setup
pack_installer second other-product

# The first installer takes the hold and keeps running until held.<pid> is removed.
touch "$e2e_dir/hold"
"${as_user_command[@]}" "$e2e_dir/first" first >"$e2e_dir/first.out" 2>&1 &
wait_for_reports 1
first=$(reports)
kill -0 "$first" 2>/dev/null || fail "the first installer is not running"

run_chain second "${as_user_command[@]}" "$e2e_dir/second" -debug second &
second_chain=$!
poll_until "$chain_seconds" grep -qxF "Waiting for another run to end" "$(chain_out second)" ||
    fail "the second run does not say that it waits:"$'\n'"$(cat "$(chain_out second)")"
# Given time to go wrong: it must still be waiting while the first installer runs.
sleep 1
[ "$(report_count)" -eq 1 ] || fail "the second installer started while the first one ran"
[ ! -e "$work_dir/other-product" ] || fail "the second run unpacked while the first installer ran"
kill -0 "$first" 2>/dev/null || fail "the first installer ended during the second run"

rm "$e2e_dir/held.$first"
wait "$second_chain"
expect_status second 0
expect_line second "RunRunner: User allowed elevation, starting as root"
[ "$(report_count)" -eq 2 ] || fail "the second installer did not run"
second=$(reports | grep -vx "$first")
expect_argv "$reports_dir/$second" other-product -user "$e2e_user" -pid "$(chain_pid second)" -debug second

note "another user's locks"
mkdir -m 1777 "$e2e_dir/marks"
# The other user locks everything in the work directory that they can open, and the directory.
# shellcheck disable=SC2016 # expanded by the inner shell
setpriv --reuid "$other_user" --regid "$other_user" --clear-groups bash -c '
    for entry in "$0" "$0"/* "$0"/.[!.]*; do exec {fd}<"$entry" && flock -n "$fd"; done 2>/dev/null
    touch "$1/locked"; sleep 60' "$work_dir" "$e2e_dir/marks" &
holder=$!
poll_until 10 test -e "$e2e_dir/marks/locked" || fail "the other user's locks were not taken"
rm -rf "${reports_dir:?}"/*
run_chain third "${as_user_command[@]}" "$e2e_dir/first" -debug third
kill "$holder"
expect_status third 0
expect_no_line third "Waiting for another run to end"
expect_argv "$(only_report)" setup -user "$e2e_user" -pid "$(chain_pid third)" -debug third

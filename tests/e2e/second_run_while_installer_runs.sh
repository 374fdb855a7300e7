#!/usr/bin/env bash
# A second run while the installer of the first still runs unpacks and starts its own installer;
# the running one is left alone.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
# The first installer takes the hold and keeps running until held.<pid> is removed.
touch "$e2e_dir/hold"
"${as_user_command[@]}" "$e2e_dir/runner" first >"$e2e_dir/first.out" 2>&1 &
wait_for_reports 1
first=$(reports)
kill -0 "$first" 2>/dev/null || fail "the first installer is not running"

run_chain second "${as_user_command[@]}" "$e2e_dir/runner" -debug second
expect_status second 0
expect_line second "RunRunner: User allowed elevation, starting as root"
[ "$(report_count)" -eq 2 ] || fail "the second installer did not run"
second=$(reports | grep -vx "$first")
expect_argv "$reports_dir/$second" setup -user "$e2e_user" -pid "$(chain_pid second)" -debug second
kill -0 "$first" 2>/dev/null || fail "the first installer ended during the second run"
rm "$e2e_dir/held.$first"

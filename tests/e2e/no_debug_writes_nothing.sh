#!/usr/bin/env bash
# Without -debug the runner writes nothing, in user mode (with its forked child and the root copy
# that pkexec starts) or started by root, and the installer still runs.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
run_chain from_user "${as_user_command[@]}" "$e2e_dir/runner" x
expect_status from_user 0
[ "$(report_count)" -eq 1 ] || fail "the installer did not run for the user"
run_chain from_root "$e2e_dir/runner" x
expect_status from_root 0
[ "$(report_count)" -eq 2 ] || fail "the installer did not run for root"
for output in from_user.out from_user.err from_root.out from_root.err; do
    expect_empty "$e2e_dir/$output"
done

#!/usr/bin/env bash
# Without an agent and without a terminal (a user's program started from a service, a session
# with no desktop agent), pkexec has no way to ask: the elevation is refused at once, and nothing
# is unpacked or started.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox

pack_installer runner setup
# setsid: no controlling terminal, even when the tests run from one.
run_chain alone setsid --wait "${as_user_command[@]}" "$e2e_dir/runner" -debug </dev/null
expect_refused alone
grep -q "Error creating textual authentication agent" "$e2e_dir/alone.err" "$(chain_out alone)" ||
    fail "pkexec did not try a text prompt of its own:"$'\n'"$(cat "$e2e_dir/alone.err" "$(chain_out alone)")"

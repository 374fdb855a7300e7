#!/usr/bin/env bash
# Denied elevation: the forked child reports the refusal, the user-mode runner has ended with 0,
# nothing is unpacked or started, and standard error says what to do.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
run_chain denied "${as_user_command[@]}" "$e2e_dir/runner" -debug
expect_refused denied
expect_line denied "Exit runner"
# pkexec says why on standard error, and the runner what to do.
grep -qxF "VirdPlugin: pkexec did not grant administrator rights (a wrong password, no polkit authentication agent running, or no right to install): start the runner in a desktop session, or as root" "$e2e_dir/denied.err" ||
    fail "standard error reads: $(cat "$e2e_dir/denied.err")"

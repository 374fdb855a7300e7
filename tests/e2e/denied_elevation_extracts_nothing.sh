#!/usr/bin/env bash
# Denied elevation: the forked child reports the refusal, the user-mode runner has ended with 0,
# and nothing is unpacked or started.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
run_chain denied "${as_user_command[@]}" "$e2e_dir/runner" -debug
expect_refused denied
expect_line denied "Exit runner"

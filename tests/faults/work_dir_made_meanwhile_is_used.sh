#!/usr/bin/env bash
# When another root run creates the work directory between this run's check and its mkdir (two
# runs started at once on an empty /tmp), mkdir fails with EEXIST; the directory that is there
# then goes through the same checks as any existing one, and the run unpacks and starts its
# installer. A preloaded mkdir stands for the other run.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${FAULTS_MKDIR_LOSES_RACE:-}" ] || fail "FAULTS_MKDIR_LOSES_RACE is not set (see CMakeLists.txt)"

pack_installer runner "$installer_name"
run_chain meanwhile env LD_PRELOAD="$FAULTS_MKDIR_LOSES_RACE" "$e2e_dir/runner" -debug
expect_status meanwhile 0
expect_no_line meanwhile "Create dir failed: 17"
expect_argv "$(only_report)" "$installer_name" -debug
[ "$(stat -c '%a %U' "$work_dir")" = "755 root" ] || fail "work directory: $(stat -c '%a %U' "$work_dir")"

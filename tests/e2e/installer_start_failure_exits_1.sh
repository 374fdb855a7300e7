#!/usr/bin/env bash
# When the unpacked installer cannot be started (here /tmp is mounted noexec, as on hardened
# systems), the root runner ends with status 1 after "Execl failed" and a line that gives the
# reason, so that an administrator knows what to change.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
mount -n -o remount,noexec /tmp
run_chain noexec "$e2e_dir/runner" -debug
expect_status noexec 1
expect_line noexec "Execl failed"
expect_line noexec "Start error: Permission denied: the file system that holds $work_dir is mounted noexec"
[ -f "$work_dir/setup" ] || fail "the installer was not unpacked"
expect_not_started noexec

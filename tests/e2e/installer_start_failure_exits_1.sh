#!/usr/bin/env bash
# When the unpacked installer cannot be started (here it is no program the kernel knows), the
# root runner ends with status 1 after "Execl failed" and a line that gives the reason, so that an
# administrator knows what to change; without -debug the reason is one line on standard error.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer_bytes runner 'neither an ELF program nor a script\n'

run_chain traced "$e2e_dir/runner" -debug
expect_status traced 1
expect_line traced "Execl failed"
expect_line traced "Start error: Exec format error"
[ -f "$work_dir/setup" ] || fail "the installer was not unpacked"
expect_not_started traced

run_chain quiet "$e2e_dir/runner"
expect_status quiet 1
expect_empty "$(chain_out quiet)"
[ "$(cat "$e2e_dir/quiet.err")" = "VirdPlugin: the installer could not start: Exec format error" ] ||
    fail "standard error reads: $(cat "$e2e_dir/quiet.err")"

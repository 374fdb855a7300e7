#!/usr/bin/env bash
# Started by root, the runner installs at once: no pkexec, no -user or -pid added; the installer
# gets the caller's arguments and environment as they are.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
run_chain root env DISPLAY=:3 XAUTHORITY='/root/x auth' "$e2e_dir/runner" 'a b' '' -debug
expect_status root 0
! grep -qE "^(Current user|Set user): " "$(chain_out root)" || fail "root mode saw a user"
expect_no_line root "Fork for pkexec"
expect_line root "App Version: $app_version"
report=$(only_report)
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids: $(report_ids "$report")"
expect_exe "$report" "$work_dir/setup"
expect_argv "$report" setup 'a b' '' -debug
[ "$(report_env "$report" DISPLAY)" = ":3" ] || fail "DISPLAY: '$(report_env "$report" DISPLAY)'"
[ "$(report_env "$report" XAUTHORITY)" = "/root/x auth" ] || fail "XAUTHORITY changed"
[ "$(stat -c '%a %U' "$work_dir/setup")" = "555 root" ] || fail "installer file: $(stat -c '%a %U' "$work_dir/setup")"

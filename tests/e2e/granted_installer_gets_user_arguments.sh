#!/usr/bin/env bash
# Granted elevation: the installer runs as root. Its argument 0 is its bare name, then come
# -user, the user's name, -pid, the user-mode runner's pid and the user's own arguments byte for
# byte, none of them run or expanded by a shell; DISPLAY and XAUTHORITY are the user's.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
# shellcheck disable=SC1003,SC2016 # the words are meant literally
tokens=('two words' '' "it's" '"double"' '$(touch /tmp/expanded)' '`touch /tmp/backquoted`' ';'
    'a;touch /tmp/chained' '$HOME' '\' '*' $'line\nbreak' '-x' 'name=value')
display=':7'
xauthority='/home/a user/.Xauthority'

run_chain granted "${as_user_command[@]}" DISPLAY="$display" XAUTHORITY="$xauthority" \
    "$e2e_dir/runner" "${tokens[@]}"
expect_status granted 0
report=$(only_report)
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids (uid euid gid egid): $(report_ids "$report")"
expect_exe "$report" "$work_dir/setup"
expect_argv "$report" setup -user "$e2e_user" -pid "$(chain_pid granted)" "${tokens[@]}"
[ "$(report_env "$report" DISPLAY)" = "$display" ] || fail "DISPLAY: '$(report_env "$report" DISPLAY)'"
[ "$(report_env "$report" XAUTHORITY)" = "$xauthority" ] ||
    fail "XAUTHORITY: '$(report_env "$report" XAUTHORITY)'"
for planted in expanded backquoted chained; do
    [ ! -e "/tmp/$planted" ] || fail "a shell ran a command from the arguments: /tmp/$planted"
done

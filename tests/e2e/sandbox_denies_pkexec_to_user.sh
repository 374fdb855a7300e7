#!/usr/bin/env bash
# With the sandbox's denying rule, pkexec refuses the user nobody at once: no password prompt, no
# command run.
source "$(dirname -- "$0")/lib.sh"
require_sandbox

status=0
as_user timeout 30 pkexec --user root /usr/bin/touch "$e2e_dir/ran" </dev/null >"$e2e_dir/out" 2>"$e2e_dir/err" || status=$?
[ $status -ne 124 ] || fail "pkexec waited for an answer instead of refusing"
[ $status -ne 0 ] || fail "pkexec succeeded"
[ ! -e "$e2e_dir/ran" ] || fail "the command ran"
grep -q 'Not authorized' "$e2e_dir/err" || fail "pkexec said: $(cat "$e2e_dir/err")"

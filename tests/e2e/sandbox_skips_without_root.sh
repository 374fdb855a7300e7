#!/usr/bin/env bash
# Started by an ordinary user, the sandbox does nothing and reports the test as skipped (77).
source "$(dirname -- "$0")/lib.sh"
require_sandbox

# A copy that the user can read wherever the source tree lies.
cp "$(dirname -- "$0")/../sandbox/run" "$e2e_dir/run"
chmod 0755 "$e2e_dir/run"
status=0
# The whole output is the one line, so the command did not run.
message=$(as_user "$e2e_dir/run" -- /usr/bin/echo the command ran 2>&1) || status=$?
[ $status -eq 77 ] || fail "status $status, expected 77: $message"
[ "$message" = "sandbox: skipped: needs root to build the namespaces and start the system bus" ] ||
    fail "message: $message"

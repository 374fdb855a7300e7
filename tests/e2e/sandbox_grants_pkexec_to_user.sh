#!/usr/bin/env bash
# With the sandbox's granting rule, the user nobody runs a command as root through pkexec, without
# a password and without a terminal.
source "$(dirname -- "$0")/lib.sh"
require_sandbox

[ "$(as_user /usr/bin/id -u)" = "$user_uid" ] || fail "as_user does not run as $e2e_user"
uid=$(as_user pkexec --user root /usr/bin/id -u </dev/null) || fail "pkexec failed for $e2e_user"
[ "$uid" = 0 ] || fail "pkexec ran the command as uid '$uid'"

#!/usr/bin/env bash
# When the members of the group sudo are the administrators, the text agent asks for such a
# member's password: root's no longer counts, the member's runs the installer as root.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox

pack_installer runner setup
use_text_agent
user_environment=(AUTH_AGENT_LOG="$agent_log")

run_at_terminal root_password "$SANDBOX_ROOT_PASSWORD" -- "${as_user_command[@]}" \
    "${user_environment[@]}" "$e2e_dir/runner" -debug
expect_refused root_password

run_at_terminal admin_password "$SANDBOX_ADMIN_PASSWORD" -- "${as_user_command[@]}" \
    "${user_environment[@]}" "$e2e_dir/runner" argument
expect_status admin_password 0
grep -q "^Authenticating as: .*($SANDBOX_ADMIN_USER)\$" "$(chain_out admin_password)" ||
    fail "the agent did not ask for $SANDBOX_ADMIN_USER:"$'\n'"$(cat "$(chain_out admin_password)")"
report=$(only_report)
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids (uid euid gid egid): $(report_ids "$report")"
expect_argv "$report" setup -user "$e2e_user" -pid "$(chain_pid admin_password)" argument

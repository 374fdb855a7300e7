#!/usr/bin/env bash
# At a terminal, with root's password typed into the text agent, the installer runs as root with
# the user's arguments and display settings, and the agent asked for root, the administrator.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox

pack_installer runner setup
use_text_agent
# shellcheck disable=SC2016 # the words are meant literally
tokens=('two words' "it's" '$HOME')
run_at_terminal granted "$SANDBOX_ROOT_PASSWORD" -- "${as_user_command[@]}" \
    AUTH_AGENT_LOG="$agent_log" DISPLAY=:7 XAUTHORITY=/home/user/.Xauthority \
    "$e2e_dir/runner" "${tokens[@]}"
expect_status granted 0
expect_line granted "Authentication is needed to run \`/usr/bin/env' as the super user"
expect_line granted "Authenticating as: root"
expect_line granted "==== AUTHENTICATION COMPLETE ===="
report=$(only_report)
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids (uid euid gid egid): $(report_ids "$report")"
expect_argv "$report" setup -user "$e2e_user" -pid "$(chain_pid granted)" "${tokens[@]}"
[ "$(report_env "$report" DISPLAY)" = :7 ] || fail "DISPLAY: '$(report_env "$report" DISPLAY)'"
[ "$(report_env "$report" XAUTHORITY)" = /home/user/.Xauthority ] ||
    fail "XAUTHORITY: '$(report_env "$report" XAUTHORITY)'"

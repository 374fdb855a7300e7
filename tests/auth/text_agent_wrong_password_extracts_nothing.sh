#!/usr/bin/env bash
# At a terminal, a wrong password typed into the text agent refuses the elevation: the forked
# child reports it, and nothing is unpacked or started.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox

pack_installer runner setup
run_at_terminal refused "not-the-root-password" -- "${as_user_command[@]}" \
    PATH="$(text_agent_bin):/usr/bin:/bin" AUTH_AGENT_LOG="$agent_log" "$e2e_dir/runner" -debug
expect_status refused 0
expect_line refused "Authenticating as: root"
expect_line refused "==== AUTHENTICATION FAILED ===="
expect_line refused "RunRunner: User cancelled elevation, not start"
expect_no_line refused "App Version: $app_version"
[ ! -e "$work_dir" ] || fail "$work_dir was made"
[ "$(report_count)" -eq 0 ] || fail "the installer ran"

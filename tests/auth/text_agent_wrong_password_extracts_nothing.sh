#!/usr/bin/env bash
# At a terminal, a wrong password typed into the text agent refuses the elevation: the forked
# child reports it, and nothing is unpacked or started.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox

pack_installer runner setup
use_text_agent
run_at_terminal refused "not-the-root-password" -- "${as_user_command[@]}" \
    AUTH_AGENT_LOG="$agent_log" "$e2e_dir/runner" -debug
expect_refused refused
expect_line refused "Authenticating as: root"
expect_line refused "==== AUTHENTICATION FAILED ===="

#!/usr/bin/env bash
# Cancel in the graphical dialog refuses the elevation: the dialog closes, the forked child
# reports it, and nothing is unpacked or started.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox
start_display
start_dialog_agent

pack_installer runner setup
start_chain cancelled -debug
window=$(wait_for_window Authentication)
shot=$(screenshot dialog_cancel)
note "screenshot: $shot"
press "$window" Escape
wait_chain cancelled
wait_until_closed Authentication
expect_refused cancelled

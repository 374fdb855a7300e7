#!/usr/bin/env bash
# A wrong password in the graphical dialog is refused with an error and the dialog stays for
# another try; Cancel then refuses the elevation, and nothing is unpacked or started.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox
start_display
start_dialog_agent

pack_installer runner setup
start_chain refused -debug
window=$(wait_for_window Authentication)
type_into "$window" "not-the-root-password"
press "$window" Return
error=$(wait_for_window Error)
shot=$(screenshot dialog_wrong_password)
note "screenshot: $shot"
expect_not_started "after a wrong password"
press "$error" Return
wait_until_closed Error
window=$(wait_for_window Authentication)
press "$window" Escape
wait_chain refused
expect_refused refused

#!/usr/bin/env bash
# In the graphical dialog, root's password runs the installer as root, and the installer opens
# the user's display with the DISPLAY and XAUTHORITY it was given: an X client that it runs is
# admitted by a display that requires the user's cookie.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox
start_display
start_dialog_agent

# The installer runs an X client, then records how it was started, as the report installer does.
install -m 0755 "$E2E_INSTALLER" "$e2e_dir/report-installer"
cat >"$e2e_dir/display-installer" <<EOS
#!/bin/sh
xdpyinfo >$e2e_dir/xdpyinfo.out 2>&1
echo \$? >$e2e_dir/xdpyinfo.status
exec $e2e_dir/report-installer "\$@"
EOS
"$E2E_PACK" --runner "$E2E_RUNNER" --installer "$e2e_dir/display-installer" --installer-name setup \
    --output "$e2e_dir/runner" >/dev/null || fail "pack failed"

start_chain granted 'two words'
window=$(wait_for_window Authentication)
type_into "$window" "$SANDBOX_ROOT_PASSWORD"
shot=$(screenshot dialog_right_password)
note "screenshot: $shot"
press "$window" Return
wait_chain granted
expect_status granted 0
report=$(only_report)
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids (uid euid gid egid): $(report_ids "$report")"
expect_argv "$report" "$e2e_dir/report-installer" -user "$e2e_user" -pid "$(chain_pid granted)" 'two words'
[ "$(report_env "$report" DISPLAY)" = "$display" ] || fail "DISPLAY: '$(report_env "$report" DISPLAY)'"
[ "$(report_env "$report" XAUTHORITY)" = "$xauthority" ] ||
    fail "XAUTHORITY: '$(report_env "$report" XAUTHORITY)'"
[ "$(cat "$e2e_dir/xdpyinfo.status")" = 0 ] ||
    fail "the installer could not open the display:"$'\n'"$(cat "$e2e_dir/xdpyinfo.out")"
grep -qE "^name of display: +$display" "$e2e_dir/xdpyinfo.out" ||
    fail "the installer opened another display:"$'\n'"$(head -n 3 "$e2e_dir/xdpyinfo.out")"

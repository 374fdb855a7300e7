#!/usr/bin/env bash
# On a desktop, where no terminal shows standard error, a failure reaches the person as a desktop
# notification: a real notification daemon (dunst) on the user's session bus gets one Notify call,
# titled "Installation failed", whose body is the line of standard error without its prefix,
# whether root mode failed after the password was typed into the dialog or user mode refused
# before asking for one. Cancel in the dialog brings none. dbus-monitor records the calls on the
# bus; the notification on the display is saved as a screenshot. The dialog is GNOME's agent's,
# which tells polkit that Cancel dismissed it (pkexec's status 126); lxpolkit tells it as a failed
# authentication, and pkexec ends with status 127 as for a refusal, which the runner reports.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox
start_display
start_session_bus
start_notification_daemon
start_dialog_agent "$gnome_agent"

readonly prefix="VirdPlugin: "
# A runner whose installer root refuses to start: its interpreter is one that others can write.
install -m 0755 /bin/sh /tmp/interp
pack_installer_bytes open-interpreter '#!/tmp/interp\nexit 0\n'
# A runner that user mode refuses: one byte in the middle of its payload is changed.
pack_installer sound setup
damaged_copy "$e2e_dir/sound" "$e2e_dir/damaged"

# The user is to start the runner made as NAME (start_chain starts $e2e_dir/runner), with
# standard error in a file, as a desktop's file manager or menu starts it; no work directory and
# no installer's report is left from the row before.
use_runner() {
    rm -rf "$work_dir" "${reports_dir:?}"/*
    install -m 0755 "$e2e_dir/$1" "$e2e_dir/runner"
}

# Asserts that the chain NAME printed nothing on standard output and LINE alone on standard error.
expect_told() { # NAME LINE
    expect_empty "$(chain_out "$1")"
    [ "$(cat "$e2e_dir/$1.err")" = "$2" ] ||
        fail "$1: standard error reads:"$'\n'"$(cat "$e2e_dir/$1.err")"$'\n'"expected:"$'\n'"$2"
}

# Asserts that the chain NAME brought exactly one notification, with TEXT as its body, before the
# marker MARKER.
expect_notification() { # NAME MARKER TEXT
    local calls expected
    calls=$(notifications_before "$2")
    expected=$(printf 'VirdPlugin\tInstallation failed\t%s' "$3")
    [ "$calls" = "$expected" ] ||
        fail "$1: the Notify calls on the session bus (app, summary, body):"$'\n'"$calls"$'\n'"expected:"$'\n'"$expected$(daemon_logs)"
    note "$1: Notify on the session bus: ${calls//$'\t'/ | }"
}

daemon_logs() {
    printf '\n--- dbus-monitor:\n%s\n--- dunst:\n%s' "$(cat "$session_dir/monitor.log")" \
        "$(cat "$session_dir/dunst.log")"
}

notification_window() { xdotool search --onlyvisible --class '^Dunst$' | head -n 1; }
notification_shown() { [ -n "$(notification_window)" ]; }
notification_gone() { ! notification_shown; }

# A picture of the notification once dunst has drawn it (more than its background and frame),
# saved as NAME.png.
shot_of_notification() { # NAME
    poll_until "$prompt_seconds" notification_shown ||
        fail "dunst showed no notification within $prompt_seconds s$(daemon_logs)"
    poll_until "$prompt_seconds" notification_drawn "$1" ||
        fail "dunst's notification stayed blank for $prompt_seconds s$(daemon_logs)"
    note "screenshot: $AUTH_SCREENSHOTS/$1.png"
}
notification_drawn() { # NAME
    local shot
    shot=$(screenshot "$1" "$(notification_window)") &&
        [ "$(convert "$shot" -format %k info:)" -gt 16 ]
}

# Closes every notification, so that the next screenshot shows only the next one.
close_notifications() {
    as_desktop_user dunstctl close-all || fail "dunstctl close-all failed"
    poll_until "$prompt_seconds" notification_gone ||
        fail "dunst's notification stays open$(daemon_logs)"
}

note "root mode fails after the right password in the dialog"
use_runner open-interpreter
start_chain root_refuses
window=$(wait_for_window Authenticate)
type_into "$window" "$SANDBOX_ROOT_PASSWORD"
note "screenshot: $(screenshot dialog_before_notification)"
press "$window" Return
wait_chain root_refuses
expect_status root_refuses 0
root_line="${prefix}the installer was not started: its interpreter /tmp/interp is not safe to run as root (/tmp is writable by other users than root): ask the vendor for an installer that uses one of the system's interpreters"
expect_told root_refuses "$root_line"
expect_not_started root_refuses
expect_notification root_refuses after_root_refuses "${root_line#"$prefix"}"
shot_of_notification notification_root_refuses
close_notifications

note "user mode refuses a damaged runner and asks for no password"
use_runner damaged
start_chain user_damaged
wait_chain user_damaged
expect_status user_damaged 0
user_line="${prefix}the runner file is damaged (digest mismatch): download it again"
expect_told user_damaged "$user_line"
window_closed Authenticate || fail "user_damaged: a password dialog was shown"
expect_not_started user_damaged
expect_notification user_damaged after_user_damaged "${user_line#"$prefix"}"
shot_of_notification notification_user_damaged
close_notifications

note "cancel in the dialog brings no notification"
use_runner sound
start_chain cancelled
window=$(wait_for_window Authenticate)
press "$window" Escape
wait_chain cancelled
wait_until_closed Authenticate
expect_status cancelled 0
expect_empty "$(chain_out cancelled)"
! grep -q "^$prefix" "$e2e_dir/cancelled.err" ||
    fail "cancelled: standard error reads:"$'\n'"$(cat "$e2e_dir/cancelled.err")"
expect_nothing_unpacked_or_started cancelled ""
calls=$(notifications_before after_cancelled)
[ -z "$calls" ] || fail "cancelled: notifications on the session bus:"$'\n'"$calls"
notification_gone || fail "cancelled: dunst shows a notification"

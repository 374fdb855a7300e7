# shellcheck shell=bash
# Shared helpers of the authentication tests, which run as root inside tests/sandbox/run --auth
# (or --auth-sudo): no rule answers for polkit, so pkexec goes through a real authentication
# agent, and a password typed into it is checked by PAM. They build on the end-to-end helpers.
source "$(dirname -- "${BASH_SOURCE[0]}")/../e2e/lib.sh"

auth_dir=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
readonly auth_dir
# How long an agent may take to ask for the password once the runner has started.
readonly prompt_seconds=20
readonly polkitd_log=/run/sandbox/polkitd.log
readonly agent_log=$e2e_dir/agent.log

require_auth_sandbox() {
    require_runner_inputs
    [ -n "${SANDBOX_ROOT_PASSWORD:-}" ] ||
        fail "run this test through tests/sandbox/run --auth or --auth-sudo"
    # The agents run as the user and log here.
    install -m 0666 /dev/null "$agent_log"
}

# What a failed wait reports: the agent's and polkitd's logs.
agent_logs() {
    printf '\n--- agent log:\n%s\n--- polkitd log:\n%s\n' "$(cat "$agent_log")" "$(cat "$polkitd_log")"
}

# Gives the real pkexec a text agent: the test-only pkexec (text-agent/pkexec), which starts one
# for itself, goes over /usr/bin/pkexec, where the runner starts it.
use_text_agent() { wrap_pkexec "$auth_dir/text-agent/pkexec"; }

# Runs a command on a terminal of its own and types each PASSWORD at a password prompt, in turn:
# `run_at_terminal NAME [PASSWORD...] -- COMMAND [ARG...]`. Everything the terminal showed goes to
# $e2e_dir/NAME.out as plain lines, the command's status to NAME.status, its pid to NAME.pid, as
# run_chain does. It returns once every process started on the terminal has ended; it fails when
# no prompt came within $prompt_seconds s, or the whole within $chain_seconds s.
run_at_terminal() {
    local _name=$1 _texts=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        _texts+=(--type "$1")
        shift
    done
    shift
    local _out=$e2e_dir/$_name _status=0
    : >"$_out.err"
    # shellcheck disable=SC2016 # $$ is the pid of that shell
    "$auth_dir/terminal" --log "$_out.terminal" "${_texts[@]}" --prompt-seconds "$prompt_seconds" \
        --seconds "$chain_seconds" -- bash -c 'echo $$ >"$0"; exec "$@"' "$_out.pid" "$@" \
        2>"$_out.err" || _status=$?
    # Without carriage returns and colour changes, the lines are the text a person reads.
    sed -e 's/\r$//' -e 's/\x1b\[[0-9;]*m//g' "$_out.terminal" >"$_out.out"
    echo $_status >"$_out.status"
    case $_status in
    124 | 125) fail "$_name: $(cat "$_out.err")"$'\n'"--- terminal:"$'\n'"$(cat "$_out.out")$(agent_logs)" ;;
    esac
}

# The display of the graphical tests: a virtual X server that admits only clients with the
# user's cookie. The test's own X clients (xdotool, import) use it as well.
readonly display=:99
readonly xauthority=$e2e_dir/xauthority
readonly display_log=$e2e_dir/xvfb.log

# Saves a picture of the whole display, or of one window, as AUTH_SCREENSHOTS/NAME.png (the
# test's build folder) and prints its path.
screenshot() { # NAME [WINDOW]
    [ -n "${AUTH_SCREENSHOTS:-}" ] || fail "AUTH_SCREENSHOTS is not set (ctest sets it)"
    mkdir -p "$AUTH_SCREENSHOTS"
    timeout "$prompt_seconds" import -window "${2:-root}" "$AUTH_SCREENSHOTS/$1.png" ||
        fail "no screenshot $1"
    echo "$AUTH_SCREENSHOTS/$1.png"
}

# Starts the display and waits until it answers the cookie, and no one without it.
start_display() {
    local _tool
    for _tool in Xvfb xauth xdpyinfo xdotool import lxpolkit; do
        command -v "$_tool" >/dev/null || fail "$_tool is missing; scripts/setup installs it"
    done
    : >"$xauthority"
    xauth -f "$xauthority" add "$display" . "$(openssl rand -hex 16)" || fail "xauth failed"
    # xauth writes the file anew, as root: the user's own file is the user's.
    chown "$e2e_user" "$xauthority"
    chmod 0600 "$xauthority"
    export DISPLAY=$display XAUTHORITY=$xauthority
    Xvfb "$display" -auth "$xauthority" -nolisten tcp -screen 0 1024x768x24 >"$display_log" 2>&1 &
    poll_until "$prompt_seconds" xdpyinfo ||
        fail "the display did not start within $prompt_seconds s: $(cat "$display_log")"
    ! XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1 || fail "the display admits clients without the cookie"
}

# GNOME's graphical agent, whose dialog is titled "Authenticate". Unlike lxpolkit, it tells polkit
# that Cancel dismissed the dialog, and pkexec ends with status 126, not 127 as for a refusal.
# shellcheck disable=SC2034 # for the tests that source this file
readonly gnome_agent=/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1

# polkitd's log names each agent that registers by its command, in brackets.
agent_registered() { # PROGRAM
    grep -F "[$1]" "$polkitd_log" | grep -q "Registered Authentication Agent for unix-session:"
}

# Starts a graphical agent as the user, in the login session, and waits until polkitd has
# registered it: lxpolkit, or the program given.
# shellcheck disable=SC2120 # the program is optional
start_dialog_agent() { # [PROGRAM]
    local _agent=${1:-lxpolkit}
    [ -n "${SANDBOX_SESSION_LIBRARY:-}" ] || fail "run this test through tests/sandbox/run --session"
    [ -x "$(command -v "$_agent")" ] || fail "$_agent is missing; scripts/setup installs it"
    as_user DISPLAY="$display" XAUTHORITY="$xauthority" LD_PRELOAD="$SANDBOX_SESSION_LIBRARY" \
        "$_agent" >>"$agent_log" 2>&1 &
    poll_until "$prompt_seconds" agent_registered "$_agent" ||
        fail "the agent did not register within $prompt_seconds s$(agent_logs)"
}

# Waits until the agent shows a window titled TITLE and prints its id.
wait_for_window() { # TITLE
    local _window
    _window=$(timeout "$prompt_seconds" xdotool search --sync --onlyvisible \
        --name "^$1\$" 2>/dev/null | head -n 1) ||
        true
    [ -n "$_window" ] || fail "no window '$1' within $prompt_seconds s$(agent_logs)"
    echo "$_window"
}

window_closed() { ! xdotool search --onlyvisible --name "^$1\$"; }

# Waits until no window titled TITLE is shown any more.
wait_until_closed() { # TITLE
    poll_until "$prompt_seconds" window_closed "$1" || fail "the window '$1' stays open$(agent_logs)"
}

# Types into the window, which has the keyboard then: there is no window manager to give it.
type_into() { # WINDOW TEXT
    timeout "$prompt_seconds" xdotool windowfocus --sync "$1" type --delay 20 "$2" ||
        fail "typing into window $1 failed$(agent_logs)"
}

press() { # WINDOW KEY
    timeout "$prompt_seconds" xdotool windowfocus --sync "$1" key "$2" ||
        fail "pressing $2 in window $1 failed$(agent_logs)"
}

# The user's session bus, once start_session_bus has started it: its folder and address.
readonly session_dir=$e2e_dir/session
session_bus_address=
# The signals that a test sends on the session bus as markers between its steps (send_marker).
readonly marker_interface=test.Marker

# Runs a command as the user in the desktop session: on the display, with the session bus.
as_desktop_user() {
    as_user DISPLAY="$display" XAUTHORITY="$xauthority" \
        DBUS_SESSION_BUS_ADDRESS="$session_bus_address" "$@"
}

send_marker() { # NAME (a D-Bus member name)
    as_desktop_user dbus-send --session --type=signal /test "$marker_interface.$1"
}

marker_recorded() { # NAME
    grep -q "interface=$marker_interface; member=$1\$" "$session_dir/monitor.log"
}

send_and_record_marker() { send_marker "$1" && marker_recorded "$1"; }

# Starts a session bus of the user's, as a desktop session has one, and dbus-monitor, which
# records in $session_dir/monitor.log every call of the notification service's Notify and every
# marker that passes on the bus.
start_session_bus() {
    command -v dbus-monitor >/dev/null || fail "dbus-monitor is missing; scripts/setup installs it"
    install -d -m 0700 -o "$e2e_user" "$session_dir"
    session_bus_address=unix:path=$session_dir/bus
    # It forks once it listens.
    as_user dbus-daemon --session --fork --address="$session_bus_address" \
        >"$session_dir/bus.log" 2>&1 ||
        fail "the session bus did not start: $(cat "$session_dir/bus.log")"
    as_desktop_user dbus-monitor --session \
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
        "type='signal',interface='$marker_interface'" >"$session_dir/monitor.log" 2>&1 &
    poll_until "$prompt_seconds" send_and_record_marker ready ||
        fail "dbus-monitor recorded nothing within $prompt_seconds s: $(cat "$session_dir/monitor.log")"
}

notification_service_running() {
    as_desktop_user dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
}

# Starts the notification daemon dunst as the user, on the display and the session bus, and waits
# until it serves org.freedesktop.Notifications.
start_notification_daemon() {
    command -v dunst >/dev/null || fail "dunst is missing; scripts/setup installs it"
    as_desktop_user dunst >"$session_dir/dunst.log" 2>&1 &
    poll_until "$prompt_seconds" notification_service_running ||
        fail "dunst did not take the notification service within $prompt_seconds s: $(cat "$session_dir/dunst.log")"
}

# Sends the marker NAME and waits until dbus-monitor has recorded it, and so everything sent on
# the session bus before it; then prints the Notify calls recorded since the marker before, one a
# line: app name, summary and body, separated by tabs.
notifications_before() { # NAME
    send_marker "$1"
    poll_until "$prompt_seconds" marker_recorded "$1" ||
        fail "dbus-monitor did not record the marker $1 within $prompt_seconds s"
    # dbus-monitor starts each message at the line's start and prints each of its arguments on a
    # line of its own, three blanks in, a string in quotes as it is; nested values lie deeper.
    # Notify's first, fourth and fifth arguments are the app name, the summary and the body.
    awk -v marker="interface=$marker_interface;" -v name="member=$1" '
        function end_message() {
            if (notify) calls = calls app "\t" summary "\t" body "\n"
            notify = 0
        }
        /^[a-z]/ {
            end_message()
            notify = / member=Notify$/
            argument = 0
            if (index($0, marker)) {
                if ($NF == name) {
                    printf "%s", calls
                    exit
                }
                calls = ""
            }
            next
        }
        notify && /^   [a-z]/ {
            argument++
            text = $0
            sub(/^   string "/, "", text)
            sub(/"$/, "", text)
            if (argument == 1) app = text
            if (argument == 4) summary = text
            if (argument == 5) body = text
        }' "$session_dir/monitor.log"
}

# Starts the user's runner in the background, as run_chain does, without a terminal:
# `start_chain NAME ARG...`. wait_chain NAME waits for it.
start_chain() {
    local _name=$1
    shift
    run_chain "$_name" "${as_user_command[@]}" DISPLAY="$display" XAUTHORITY="$xauthority" \
        ${session_bus_address:+DBUS_SESSION_BUS_ADDRESS="$session_bus_address"} \
        "$e2e_dir/runner" "$@" </dev/null &
    echo $! >"$e2e_dir/$_name.waiter"
}

wait_chain() { # NAME
    wait "$(cat "$e2e_dir/$1.waiter")" || fail "$1: the chain failed$(agent_logs)"
}

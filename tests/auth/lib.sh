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
    local name=$1 texts=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        texts+=(--type "$1")
        shift
    done
    shift
    local out=$e2e_dir/$name status=0
    : >"$out.err"
    # shellcheck disable=SC2016 # $$ is the pid of that shell
    "$auth_dir/terminal" --log "$out.terminal" "${texts[@]}" --prompt-seconds "$prompt_seconds" \
        --seconds "$chain_seconds" -- bash -c 'echo $$ >"$0"; exec "$@"' "$out.pid" "$@" \
        2>"$out.err" || status=$?
    # Without carriage returns and colour changes, the lines are the text a person reads.
    sed -e 's/\r$//' -e 's/\x1b\[[0-9;]*m//g' "$out.terminal" >"$out.out"
    echo $status >"$out.status"
    case $status in
    124 | 125) fail "$name: $(cat "$out.err")"$'\n'"--- terminal:"$'\n'"$(cat "$out.out")$(agent_logs)" ;;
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
    local tool
    for tool in Xvfb xauth xdpyinfo xdotool import lxpolkit; do
        command -v "$tool" >/dev/null || fail "$tool is missing; scripts/setup installs it"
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

# Starts the graphical agent as the user, in the login session, and waits until polkitd has
# registered it.
start_dialog_agent() {
    [ -n "${SANDBOX_SESSION_LIBRARY:-}" ] || fail "run this test through tests/sandbox/run --session"
    as_user DISPLAY="$display" XAUTHORITY="$xauthority" LD_PRELOAD="$SANDBOX_SESSION_LIBRARY" \
        lxpolkit >>"$agent_log" 2>&1 &
    poll_until "$prompt_seconds" grep -q \
        "Registered Authentication Agent for unix-session:.*\[lxpolkit\]" "$polkitd_log" ||
        fail "the agent did not register within $prompt_seconds s$(agent_logs)"
}

# Waits until the agent shows a window titled TITLE and prints its id.
wait_for_window() { # TITLE
    local window
    window=$(timeout "$prompt_seconds" xdotool search --sync --onlyvisible \
        --name "^$1\$" 2>/dev/null | head -n 1) ||
        true
    [ -n "$window" ] || fail "no window '$1' within $prompt_seconds s$(agent_logs)"
    echo "$window"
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

# Starts the user's runner in the background, as run_chain does, without a terminal:
# `start_chain NAME ARG...`. wait_chain NAME waits for it.
start_chain() {
    local name=$1
    shift
    run_chain "$name" "${as_user_command[@]}" DISPLAY="$display" XAUTHORITY="$xauthority" \
        "$e2e_dir/runner" "$@" </dev/null &
    echo $! >"$e2e_dir/$name.waiter"
}

wait_chain() { # NAME
    wait "$(cat "$e2e_dir/$1.waiter")" || fail "$1: the chain failed$(agent_logs)"
}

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

# The folder that holds the test-only pkexec, which gives the real one a text agent: the user's
# PATH finds it first. A copy, which the user can read wherever the source tree lies.
text_agent_bin() {
    local bin=$e2e_dir/text-agent
    if [ ! -d "$bin" ]; then
        mkdir -p "$bin"
        install -m 0755 "$auth_dir/text-agent/pkexec" "$bin/pkexec"
    fi
    echo "$bin"
}

# Runs a command on a terminal of its own and types each PASSWORD at a password prompt, in turn:
# `run_at_terminal NAME [PASSWORD...] -- COMMAND [ARG...]`. Everything the terminal showed goes to
# $e2e_dir/NAME.out as plain lines, the command's status to NAME.status, its
# pid to NAME.pid, as run_chain does. It returns once every process started on the terminal has
# ended; it fails when no prompt came within $prompt_seconds s, or the whole within $chain_seconds s.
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

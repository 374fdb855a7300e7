#!/usr/bin/env bash
# The route that docs/running.md gives a user at a text console or over SSH, where no graphical agent
# runs, typed as it stands there: a shell registers pkttyagent for itself, then starts the runner
# through pkexec, which asks that shell's agent; the agent asks for root's password on the
# terminal. The installer runs as root with the user's arguments (the runner, already root, adds
# no -user or -pid), and the machine's PATH decides nothing: both programs are named by path.
source "$(dirname -- "$0")/lib.sh"
require_auth_sandbox

pack_installer runner setup
# shellcheck disable=SC2016 # the guide's line, expanded by the user's shell
route='/usr/bin/pkttyagent --process $$ & sleep 1; /usr/bin/pkexec "$0" "$@"; kill $!'
run_at_terminal console "$SANDBOX_ROOT_PASSWORD" -- "${as_user_command[@]}" \
    sh -c "$route" "$e2e_dir/runner" 'two words' argument
expect_status console 0
expect_line console "Authenticating as: root"
expect_line console "==== AUTHENTICATION COMPLETE ===="
report=$(only_report)
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids (uid euid gid egid): $(report_ids "$report")"
expect_argv "$report" setup 'two words' argument

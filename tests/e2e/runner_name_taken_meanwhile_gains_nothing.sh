#!/usr/bin/env bash
# The caller starts a runner in /tmp and then removes or moves it while the password dialog is
# open (`./setup; rm setup`, a browser cleaning its downloads, a file manager's move). Another
# user then puts a program of their own at the free name. Root starts exactly the file that the
# caller started, whatever became of its name: the other user's program never runs, and the
# caller's installation goes ahead. A pkexec wrapper holds the relaunch until the name was taken.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly other_user=daemon
readonly marks=$e2e_dir/marks
mkdir -m 1777 "$marks"
# Waits until the test opens the gate, then goes on to the real pkexec.
printf '#!/bin/sh\ntouch %s/waiting\nwhile [ ! -e %s/gate ]; do sleep 0.05; done\nexec %s "$@"\n' \
    "$marks" "$marks" "$real_pkexec" >"$e2e_dir/gated-pkexec"
wrap_pkexec "$e2e_dir/gated-pkexec"
# The other user's program: it leaves a mark with the id it ran as.
# shellcheck disable=SC2016 # expanded by the planted program
printf '#!/bin/sh\ntouch %s/planted.$(id -u)\n' "$marks" >"$e2e_dir/planted"
chmod 0755 "$e2e_dir/planted"
pack_installer runner setup

# case | what the caller does to the runner's name once user mode has returned
rows=(
    "removed|rm -f /tmp/runner"
    "moved|mv /tmp/runner /tmp/runner.moved"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name change <<<"$row"
    note "$name"
    rm -rf "$work_dir" "${reports_dir:?}"/* "${marks:?}"/* /tmp/runner /tmp/runner.moved
    install -m 0755 -o "$e2e_user" -g "$e2e_group" "$e2e_dir/runner" /tmp/runner
    run_chain "$name" "${as_user_command[@]}" /tmp/runner -debug &
    poll_until "$chain_seconds" test -e "$marks/waiting" || fail "$name: pkexec was not started"
    as_user sh -c "$change" || fail "$name: the caller cannot change the name"
    setpriv --reuid "$other_user" --regid "$other_user" --clear-groups \
        install -m 0755 "$e2e_dir/planted" /tmp/runner || fail "$name: the name was not free"
    touch "$marks/gate"
    wait
    [ -z "$(find "$marks" -name 'planted.*')" ] ||
        fail "$name: the other user's program ran as uid $(find "$marks" -name 'planted.*' -printf '%f')"
    expect_status "$name" 0
    expect_line "$name" "Runner: /tmp/runner"
    expect_line "$name" "RunRunner: User allowed elevation, starting as root"
    expect_argv "$(only_report)" setup -user "$e2e_user" -pid "$(chain_pid "$name")" -debug
done

#!/usr/bin/env bash
# The installer starts with every signal at its default action and none blocked, whatever the
# root runner inherited: through pkexec (which hands on signals ignored), from a caller that
# ignores the terminal's signals (nohup, `trap '' PIPE`), and from a root caller that also blocks
# some. An installer that ignored SIGPIPE unknowingly would run on, writing to a closed pipe.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
# Ignores and blocks some signals, then starts the command.
readonly masked=(python3 -c '
import os, signal, sys
for name in ("SIGPIPE", "SIGHUP", "SIGINT", "SIGTERM", "SIGUSR1"):
    signal.signal(getattr(signal, name), signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2, signal.SIGTERM, signal.SIGCHLD})
os.execv(sys.argv[1], sys.argv[1:])')

start_user() { run_chain "$1" "${as_user_command[@]}" "$e2e_dir/runner" -debug; }
start_user_masking() { run_chain "$1" "${as_user_command[@]}" "${masked[@]}" "$e2e_dir/runner" -debug; }
start_root_masking() { run_chain "$1" "${masked[@]}" "$e2e_dir/runner" -debug; }

for start in user user_masking root_masking; do
    note "$start"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    "start_$start" "$start"
    expect_status "$start" 0
    signals=$(cat "$(only_report)/signals")
    [ "$signals" = $'SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000' ] ||
        fail "$start: the installer starts with signals blocked or ignored:"$'\n'"$signals"
done

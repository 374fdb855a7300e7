#!/usr/bin/env bash
# Never silent: every refusal and failure prints one line on standard error without -debug, in
# user mode and in root mode, naming the cause and what to do; standard output stays empty. A
# failure of the root runner started through pkexec reaches the user's standard error once: the
# user-mode child, which also hears of it, does not repeat it.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly prefix="VirdPlugin:"
pack_installer runner setup
damaged_copy "$e2e_dir/runner" "$e2e_dir/damaged"
mkdir -m 0777 "$e2e_dir/open"
cp "$e2e_dir/runner" "$e2e_dir/open/runner"
chmod 0755 "$e2e_dir/runner" "$e2e_dir/damaged" "$e2e_dir/open/runner"
# An installer whose interpreter another user could replace, which root refuses to start.
install -m 0755 /bin/sh /tmp/interp
pack_installer_bytes open-interpreter '#!/tmp/interp\nexit 0\n'
loader=$(readlink -f /lib64/ld-linux-x86-64.so.2)

start_user_damaged() { run_chain "$1" "${as_user_command[@]}" "$e2e_dir/damaged"; }
start_user_loader() { run_chain "$1" "${as_user_command[@]}" "$loader" "$e2e_dir/runner"; }
start_user_swappable() { run_chain "$1" "${as_user_command[@]}" "$e2e_dir/open/runner"; }
start_user_root_refuses() { run_chain "$1" "${as_user_command[@]}" "$e2e_dir/open-interpreter"; }
start_root_damaged() { run_chain "$1" "$e2e_dir/damaged"; }

# start | status | the line on standard error
rows=(
    "user_damaged|0|$prefix the runner file is damaged (digest mismatch): download it again"
    "user_loader|0|$prefix $loader is not a runner: start the runner file itself"
    "user_swappable|0|$prefix the runner is not started as root, since $e2e_dir/open is writable by other users: move it to a folder of your own and start it from there"
    "user_root_refuses|0|$prefix the installer was not started: its interpreter /tmp/interp is not safe to run as root (/tmp is writable by other users than root): ask the vendor for an installer that uses one of the system's interpreters"
    "root_damaged|1|$prefix the runner file is damaged (a download cut short or changed?): download it again"
)
for row in "${rows[@]}"; do
    IFS='|' read -r start status line <<<"$row"
    note "$start"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    "start_$start" "$start"
    expect_status "$start" "$status"
    expect_empty "$(chain_out "$start")"
    [ "$(cat "$e2e_dir/$start.err")" = "$line" ] ||
        fail "$start: standard error reads:"$'\n'"$(cat "$e2e_dir/$start.err")"$'\n'"expected:"$'\n'"$line"
    expect_not_started "$start"
done

#!/usr/bin/env bash
# With -debug, the user-mode runner, its forked child, the root runner and the root runner's
# child each write their trace lines to the standard output that they share.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
run_chain traced "${as_user_command[@]}" "$e2e_dir/runner" -debug
expect_status traced 0
pid=$(chain_pid traced)
installer_size=$(stat -c %s "$E2E_INSTALLER")

# User mode and its forked child.
expect_line traced "Current user: $e2e_user"
expect_line traced "Fork for pkexec"
expect_line traced "Runner: $e2e_dir/runner"
# Root starts the file of the forked child, and writes a failure to that child's pipe; the test
# does not know its pid and descriptor.
command=$(grep '^Re run runner: cmd: ' "$(chain_out traced)" |
    sed -E "s|'/proc/[0-9]+/fd/[0-9]+'|'/proc/PID/fd/N'|; s|'/proc/[0-9]+/exe'|'/proc/PID/exe'|")
[ "$command" = "Re run runner: cmd: /usr/bin/pkexec --user root /usr/bin/env DISPLAY=\"\$DISPLAY\" XAUTHORITY=\"\$XAUTHORITY\" VIRDPLUGIN_REPORT='/proc/PID/fd/N' '/proc/PID/exe' '-user' '$e2e_user' '-pid' '$pid' '-debug' " ] ||
    fail "the relaunch command reads: $command"
expect_line traced "RunRunner: User allowed elevation, starting as root"
expect_line traced "Exit runner"
# Root mode, in the order of its steps, and its child before execv.
root_lines=(
    "App Version: $app_version"
    "Set user: $e2e_user"
    "cmd: export LC_ALL=C; unset LANGUAGE; whereis libstdc++.so.6 | head -n 1"
    "Found directory './VirdPlugin.Installer/'"
    "Found file './VirdPlugin.Installer/setup' ($installer_size bytes)"
    "Current pos: "
    "Found TAR end"
    "args 0: -user"
    "args 1: $e2e_user"
    "args 2: -pid"
    "args 3: $pid"
    "args 4: -debug"
)
previous=0
for line in "${root_lines[@]}"; do
    # "Current pos: " is followed by an offset that depends on the runner's size.
    if [ "$line" = "Current pos: " ]; then
        number=$(grep -nE '^Current pos: [0-9]+$' "$(chain_out traced)" | head -n 1 | cut -d: -f1)
    else
        number=$(grep -nxF -- "$line" "$(chain_out traced)" | head -n 1 | cut -d: -f1)
    fi
    [ -n "$number" ] || fail "no line '$line' in:"$'\n'"$(cat "$(chain_out traced)")"
    [ "$number" -gt "$previous" ] || fail "line '$line' comes too early in:"$'\n'"$(cat "$(chain_out traced)")"
    previous=$number
done
grep -qE '^Version libstdc\+\+: [0-9]+$' "$(chain_out traced)" || fail "no 'Version libstdc++: ' line"
expect_empty "$e2e_dir/traced.err"
only_report >/dev/null

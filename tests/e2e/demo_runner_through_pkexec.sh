#!/usr/bin/env bash
# The packaged demo runner, the project's product, started by a user: its installer runs as root
# with the user's arguments and display settings and says so on the standard output.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${E2E_DEMO_RUNNER:-}" ] || fail "E2E_DEMO_RUNNER: '${E2E_DEMO_RUNNER:-}' does not exist; build first"

cp "$E2E_DEMO_RUNNER" "$e2e_dir/demo-runner"
run_chain demo "${as_user_command[@]}" DISPLAY=:0 XAUTHORITY='/home/a user/.Xauthority' \
    "$e2e_dir/demo-runner" 'hello world'
expect_status demo 0
pid=$(chain_pid demo)
expected="uid: 0
euid: 0
argc: 6
argv[0]: [rivurazavo-zuzid-ero]
argv[1]: [-user]
argv[2]: [$e2e_user]
argv[3]: [-pid]
argv[4]: [$pid]
argv[5]: [hello world]
DISPLAY: [:0]
XAUTHORITY: [/home/a user/.Xauthority]"
# The last line names the runtime library that the installer loaded, which depends on the system.
[ "$(head -n -1 "$(chain_out demo)")" = "$expected" ] ||
    fail "the demo installer said:"$'\n'"$(cat "$(chain_out demo)")"
grep -qE '^libstdc\+\+: \[.+\]$' "$(chain_out demo)" || fail "no libstdc++ line"

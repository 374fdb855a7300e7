#!/usr/bin/env bash
# The packaged demo runner's installer loads the runtime library that the runner unpacked beside
# it, which it finds through its RUNPATH $ORIGIN, when the system's own is below patch level 30,
# and the system's at level 30. A stand-in `whereis` reports the system's level.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${E2E_DEMO_RUNNER:-}" ] || fail "E2E_DEMO_RUNNER: '${E2E_DEMO_RUNNER:-}' does not exist; build first"

cp "$E2E_DEMO_RUNNER" "$e2e_dir/demo-runner"
for level in 29 30; do
    note "system level $level"
    rm -rf "$work_dir"
    run_chain "level$level" env PATH="$(level_stub_path "$level")" "$e2e_dir/demo-runner"
    expect_status "level$level" 0
    loaded=$(sed -n 's/^libstdc++: \[\(.*\)\]$/\1/p' "$(chain_out "level$level")")
    if [ "$level" = 29 ]; then
        [ "$loaded" = "$work_dir/libstdc++.so.6" ] ||
            fail "level 29: the installer loaded '$loaded', not the unpacked runtime"
    else
        [ -n "$loaded" ] && [ "${loaded#"$work_dir"/}" = "$loaded" ] && [ -f "$loaded" ] ||
            fail "level 30: the installer loaded '$loaded', not the system's runtime"
        [ ! -e "$work_dir/libstdc++.so.6" ] || fail "level 30: the runtime was unpacked"
    fi
done

#!/usr/bin/env bash
# The packaged demo runner's installer loads the runtime library that the runner unpacked beside
# it, which it finds through its RUNPATH $ORIGIN, when the system's own is below patch level 30,
# and the system's at level 30. A stand-in `whereis` reports the system's level. With /tmp mounted
# noexec the runner unpacks into /run/VirdPlugin.Installer, and $ORIGIN finds the library there.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${E2E_DEMO_RUNNER:-}" ] || fail "E2E_DEMO_RUNNER: '${E2E_DEMO_RUNNER:-}' does not exist; build first"

cp "$E2E_DEMO_RUNNER" "$e2e_dir/demo-runner"
# level | how /tmp is mounted | where the installer is unpacked
rows=(
    "29|exec|$work_dir"
    "30|exec|$work_dir"
    "29|noexec|$fallback_work_dir"
)
for row in "${rows[@]}"; do
    IFS='|' read -r level tmp dir <<<"$row"
    name=level$level-$tmp
    note "system level $level, /tmp $tmp"
    rm -rf "$work_dir" "$fallback_work_dir"
    mount -n -o "remount,$tmp" /tmp
    run_chain "$name" env PATH="$(level_stub_path "$level")" "$e2e_dir/demo-runner"
    expect_status "$name" 0
    loaded=$(sed -n 's/^libstdc++: \[\(.*\)\]$/\1/p' "$(chain_out "$name")")
    if [ "$level" = 29 ]; then
        [ "$loaded" = "$dir/libstdc++.so.6" ] ||
            fail "$name: the installer loaded '$loaded', not the unpacked runtime"
    else
        [ -n "$loaded" ] && [ "${loaded#"$dir"/}" = "$loaded" ] && [ -f "$loaded" ] ||
            fail "$name: the installer loaded '$loaded', not the system's runtime"
    fi
done

#!/usr/bin/env bash
# Configures tests/subproject/consumer, a project that takes this one in with add_subdirectory,
# with GoogleTest and Google Benchmark made unfindable, and checks what its default build makes.
# Environment: RUNNER_SOURCE_DIR, CMAKE, CTEST, CXX (set by ctest).
source "$(dirname -- "$0")/../support/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/subproject-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
consumer=$(dirname -- "$(readlink -f -- "$0")")/consumer

build=$work/build
# Each row: the consumer's own settings | whether its default build makes the demo runner. The rows
# build one after the other in the same folder, as a consumer who changes a setting would.
while IFS='|' read -r name arguments demo_built; do
    read -r -a cmake_arguments <<<"$arguments"
    "$CMAKE" -S "$consumer" -B "$build" -DCMAKE_CXX_COMPILER="$CXX" \
        -DRUNNER_SOURCE_DIR="$RUNNER_SOURCE_DIR" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE "${cmake_arguments[@]}" >"$work/log" 2>&1 ||
        fail "$name: configuring failed:"$'\n'"$(cat "$work/log")"
    "$CMAKE" --build "$build" -j 2 >"$work/log" 2>&1 ||
        fail "$name: building failed:"$'\n'"$(cat "$work/log")"
    [ -x "$build/runner/runner" ] || fail "$name: the runner was not built"
    [ -x "$build/consumer-setup" ] || fail "$name: the consumer's own packaged runner was not built"
    built=no
    [ -z "$(find "$build" -name demo-runner)" ] || built=yes
    [ "$built" = "$demo_built" ] || fail "$name: demo runner built: $built, expected $demo_built"
    tests=$("$CTEST" --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
    [ "$tests" = 0 ] || fail "$name: $tests tests registered, expected none"
done <<'ROWS'
defaults||no
demo-on|-DRUNNER_BUILD_DEMO=ON|yes
ROWS

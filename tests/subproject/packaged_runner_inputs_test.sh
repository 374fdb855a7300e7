#!/usr/bin/env bash
# add_packaged_runner's files are checked when the project is configured: one that does not exist,
# and is no target and no file that the build makes, is an error that names the argument and the
# path, instead of a build that fails later on a rule for a file. Only configures.
# Environment: RUNNER_SOURCE_DIR, CMAKE, CXX (set by ctest).
source "$(dirname -- "$0")/../support/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/packaged-runner-inputs-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
project=$(dirname -- "$(readlink -f -- "$0")")/inputs

installer=$work/setup
printf '#!/bin/sh\n' >"$installer"
build=$work/build
# name | INSTALLER | RUNTIME | RUNNER | the error, or empty when the project configures. Relative
# paths are taken from the project's source folder. The rows configure one after the other in the
# same build folder.
while IFS='|' read -r name installer_arg runtime_arg runner_arg expected; do
    status=0
    "$CMAKE" -S "$project" -B "$build" -DCMAKE_CXX_COMPILER="$CXX" \
        -DRUNNER_SOURCE_DIR="$RUNNER_SOURCE_DIR" -DINSTALLER="$installer_arg" \
        -DRUNTIME="$runtime_arg" -DRUNNER="$runner_arg" >"$work/log" 2>&1 || status=$?
    # CMake breaks long messages into lines.
    log=$(tr -s ' \n' '  ' <"$work/log")
    if [ -z "$expected" ]; then
        [ "$status" = 0 ] || fail "$name: configuring failed:"$'\n'"$(cat "$work/log")"
    else
        [ "$status" != 0 ] || fail "$name: configured, expected: $expected"
        grep -qF -- "$expected" <<<"$log" || fail "$name: no '$expected' in:"$'\n'"$(cat "$work/log")"
    fi
done <<ROWS
files that exist|$installer|$installer||
runtime that the build makes|$installer|$build/made/libstdc++.so.6||
missing runtime|$installer|/nonexistent/libstdc++.so.6||add_packaged_runner: RUNTIME /nonexistent/libstdc++.so.6 does not exist, and it is no target and no file that the build makes
missing runtime, relative|$installer|old/libstdc++.so.6||add_packaged_runner: RUNTIME $project/old/libstdc++.so.6 does not exist
missing installer|$work/missing-setup|||add_packaged_runner: INSTALLER $work/missing-setup does not exist
missing runner|$installer||$work/missing-runner|add_packaged_runner: RUNNER $work/missing-runner does not exist
ROWS

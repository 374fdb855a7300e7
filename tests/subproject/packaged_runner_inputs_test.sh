#!/usr/bin/env bash
# add_packaged_runner's files are checked when the project is configured: one that does not exist,
# and is no target and no file that the build makes, is an error that names the argument and the
# path, instead of a build that fails later on a rule for a file; so is an OUTPUT that is the file
# of an input, which the packaged runner would replace. Only configures.
# Environment: RUNNER_SOURCE_DIR, CMAKE, CXX (set by ctest).
source "$(dirname -- "$0")/../support/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/packaged-runner-inputs-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
project=$(dirname -- "$(readlink -f -- "$0")")/inputs

installer=$work/setup
printf '#!/bin/sh\n' >"$installer"
cp -- "$installer" "$work/runtime.so"
build=$work/build
# name | INSTALLER | RUNTIME | RUNNER | OUTPUT | LATE_NAME | the error, or empty when the project
# configures. Relative paths are taken from the project's source folder. The rows configure one
# after the other in the same build folder.
while IFS='|' read -r name installer_arg runtime_arg runner_arg output_arg late_name expected; do
    status=0
    "$CMAKE" -S "$project" -B "$build" -DCMAKE_CXX_COMPILER="$CXX" \
        -DRUNNER_SOURCE_DIR="$RUNNER_SOURCE_DIR" -DINSTALLER="$installer_arg" \
        -DRUNTIME="$runtime_arg" -DRUNNER="$runner_arg" -DOUTPUT="$output_arg" \
        -DLATE_NAME="$late_name" >"$work/log" 2>&1 || status=$?
    # CMake breaks long messages into lines.
    log=$(tr -s ' \n' '  ' <"$work/log")
    if [ -z "$expected" ]; then
        [ "$status" = 0 ] || fail "$name: configuring failed:"$'\n'"$(cat "$work/log")"
    else
        [ "$status" != 0 ] || fail "$name: configured, expected: $expected"
        grep -qF -- "$expected" <<<"$log" || fail "$name: no '$expected' in:"$'\n'"$(cat "$work/log")"
    fi
done <<ROWS
files that exist|$installer|$installer||||
runtime that the build makes|$installer|$build/made/libstdc++.so.6||||
missing runtime|$installer|/nonexistent/libstdc++.so.6||||add_packaged_runner: RUNTIME /nonexistent/libstdc++.so.6 does not exist, and it is no target and no file that the build makes
missing runtime, relative|$installer|old/libstdc++.so.6||||add_packaged_runner: RUNTIME $project/old/libstdc++.so.6 does not exist
missing installer|$work/missing-setup|||||add_packaged_runner: INSTALLER $work/missing-setup does not exist
missing runner|$installer||$work/missing-runner|||add_packaged_runner: RUNNER $work/missing-runner does not exist
installer target beside its runner|own_installer||||
output is the installer file|$installer|||$installer||add_packaged_runner: OUTPUT $installer is the file of INSTALLER $installer, which the packaged runner would replace; choose another OUTPUT
output is the installer file by another path|$installer|||$work/./x/../setup||add_packaged_runner: OUTPUT $installer is the file of INSTALLER $installer
output is the runtime file|$installer|$work/runtime.so||$work/runtime.so||add_packaged_runner: OUTPUT $work/runtime.so is the file of RUNTIME $work/runtime.so
output is the installer target's file|own_installer|||$build/own_installer||add_packaged_runner: OUTPUT $build/own_installer is the file of INSTALLER own_installer, which the packaged runner would replace
output is the name the installer target gets later|own_installer|||$build/my-setup|my-setup|add_packaged_runner: OUTPUT $build/my-setup is the file of INSTALLER own_installer
output is the runner target's file|$installer|||$build/runner/runner||add_packaged_runner: OUTPUT $build/runner/runner is the file of RUNNER runner
ROWS

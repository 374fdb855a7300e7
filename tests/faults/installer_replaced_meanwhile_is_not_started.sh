#!/usr/bin/env bash
# When another run renames its own installer over this run's the moment after this run has put
# its installer in place (two products started at once share the work directory), this run still
# starts the installer that it has just written, with argument 0 its name and this run's
# arguments, and that installer still finds the runtime library unpacked beside it through its
# RUNPATH $ORIGIN. The other run's file is never started by this run. A preloaded rename stands
# for the other run.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${FAULTS_RENAME_THEN_REPLACED:-}" ] || fail "FAULTS_RENAME_THEN_REPLACED is not set (see CMakeLists.txt)"
[ -f "${E2E_DEMO_RUNNER:-}" ] || fail "E2E_DEMO_RUNNER is not set; build first"

readonly demo_installer=rivurazavo-zuzid-ero
readonly other=$work_dir/.other-product
readonly other_ran=$e2e_dir/other-ran
install -m 0755 "$E2E_DEMO_RUNNER" "$e2e_dir/demo-runner"
mkdir -m 0755 "$work_dir"
printf '#!/bin/sh\necho "$0 $*" >%s\n' "$other_ran" >"$other"
chmod 0555 "$other"

# Level 29: the runtime library is unpacked, and the installer must load it.
run_chain replaced env PATH="$(level_stub_path 29)" LD_PRELOAD="$FAULTS_RENAME_THEN_REPLACED" \
    REPLACED_NAME="$work_dir/$demo_installer" REPLACEMENT="$other" \
    "$e2e_dir/demo-runner" -debug argument
expect_status replaced 0
[ ! -e "$other_ran" ] || fail "the other run's installer was started: $(cat "$other_ran")"
[ ! -e "$other" ] || fail "the other run's file did not take the name; the test did not happen"
expect_line replaced "argv[0]: [$demo_installer]"
expect_line replaced "argv[1]: [-debug]"
expect_line replaced "argv[2]: [argument]"
expect_line replaced "libstdc++: [$work_dir/libstdc++.so.6]"

#!/usr/bin/env bash
# When the runtime library probe cannot start its shell command (here: no file descriptor is left
# for popen's pipe), root mode says so and ends with status 1 instead of aborting.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
# Descriptors 0 to 3 only: the three standard streams and one for the loader, none for a pipe.
# Descriptors inherited from the test driver are closed first, so that 3 is free.
# shellcheck disable=SC2016 # expanded by the inner shell
run_chain probe bash -c '
    for fd in $(ls /proc/$$/fd); do [ "$fd" -le 2 ] || eval "exec $fd>&-"; done 2>/dev/null
    ulimit -n 4 && exec "$0" -debug' "$e2e_dir/runner"
expect_status probe 1
expect_line probe "Probe failed: popen() failed!"
! grep -q '^Version libstdc++: ' "$(chain_out probe)" || fail "the probe gave a level"
[ ! -e "$work_dir/setup" ] || fail "the installer was unpacked"
[ "$(report_count)" -eq 0 ] || fail "the installer ran"

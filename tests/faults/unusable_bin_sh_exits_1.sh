#!/usr/bin/env bash
# popen starts the probe's commands through /bin/sh by its absolute path. When /bin/sh cannot be
# started, popen fails: root mode traces "Probe failed: popen() failed!" and ends with status 1
# before unpacking anything; the earlier installer stays as it was.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)
pack_installer runner "$installer_name"
# An empty file that cannot be executed stands at /bin/sh, in a mount namespace of the runner's
# own.
: >"$e2e_dir/not-a-shell"
# shellcheck disable=SC2016 # expanded by the inner shell
run_chain no_sh unshare --mount --propagation private -- bash -c '
    mount -n --bind "$1" /bin/sh && exec "$0" -debug' "$e2e_dir/runner" "$e2e_dir/not-a-shell"
expect_status no_sh 1
expect_line no_sh "Probe failed: popen() failed!"
expect_unchanged "the work directory" "$before" work_dir_state
[ "$(report_count)" -eq 0 ] || fail "an installer ran"

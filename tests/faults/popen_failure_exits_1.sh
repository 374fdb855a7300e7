#!/usr/bin/env bash
# The runtime library probe runs its commands through popen, which needs a descriptor for its
# pipe and starts /bin/sh by its absolute path. When either is missing, popen fails: root mode
# traces "Probe failed: popen() failed!" and ends with status 1 instead of aborting, gives no
# level, and unpacks and starts nothing; the earlier installer stays as it was.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)
pack_installer runner "$installer_name"
# An empty file that cannot be executed, for /bin/sh.
: >"$e2e_dir/not-a-shell"

# What popen lacks, and the shell command that takes it away, run in a mount namespace of the
# runner's own before the runner takes its place ($1 is the file for /bin/sh).
# shellcheck disable=SC2016 # expanded by the inner shell
declare -A setups=(
    # Descriptors 0 to 4 only: the three standard streams, the run lock and one more (for the
    # loader, then the work directory), none for a pipe's two. Descriptors inherited from the
    # test driver are closed first, so that 3 and 4 are free.
    ["no descriptor left"]='for fd in $(ls /proc/$$/fd); do [ "$fd" -le 2 ] || eval "exec $fd>&-"; done 2>/dev/null; ulimit -n 5'
    ["/bin/sh unusable"]='mount -n --bind "$1" /bin/sh'
)
for lack in "${!setups[@]}"; do
    note "$lack"
    # shellcheck disable=SC2016 # expanded by the inner shell
    run_chain probe unshare --mount --propagation private -- \
        bash -c "${setups[$lack]}"' && exec "$0" -debug' "$e2e_dir/runner" "$e2e_dir/not-a-shell"
    expect_status probe 1
    expect_line probe "Probe failed: popen() failed!"
    ! grep -q '^Version libstdc++: ' "$(chain_out probe)" || fail "$lack: the probe gave a level"
    expect_nothing_unpacked_or_started "$lack" "$before"
done

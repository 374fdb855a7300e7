#!/usr/bin/env bash
# The runner reads its payload through /proc/self/exe. Without /proc (not mounted, or an empty
# file system mounted over it) it cannot find its payload: root mode traces "Resources failed to
# initialise!" and ends with status 1, unpacking nothing; the earlier installer stays as it was.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)
pack_installer runner "$installer_name"

# how /proc is taken away, in a mount namespace of the runner's own (the sandbox's /proc covers
# the machine's, which a single umount would uncover)
rows=(
    "while mountpoint -q /proc; do umount -n --lazy /proc; done"
    "mount -n -t tmpfs -o size=1m,mode=0555 empty-proc /proc"
)
for row in "${rows[@]}"; do
    note "no /proc: $row"
    # shellcheck disable=SC2016 # expanded by the inner shell
    run_chain no_proc unshare --mount --propagation private -- bash -c '
        eval "$1" && [ ! -e /proc/self ] && exec "$0" -debug' "$e2e_dir/runner" "$row"
    expect_status no_proc 1
    expect_line no_proc "Resources failed to initialise!"
    expect_nothing_unpacked_or_started "$row" "$before"
done

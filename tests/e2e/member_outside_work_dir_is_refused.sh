#!/usr/bin/env bash
# A payload member whose name does not lie inside VirdPlugin.Installer/ (no directory, another
# directory, "..", or an empty or "." part) is not extracted: root mode names the destination
# and ends with status 1, the installer is not started, and nothing appears outside. A runtime
# library outside it is refused as well, also where the system's own library is new enough and
# the packaged one would not be written anyway: such a payload is not the runner's. A nested key
# (VirdPlugin.Installer/sub/setup) is refused too: root mode writes members only straight into
# the work directory and makes no folder below it.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer/sub" "$tree/other"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/setup"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/sub/setup"
echo escaped >"$tree/escape"
echo escaped >"$tree/other/escape"
echo escaped >"$tree/other/libstdc++.so.6"

# member names in the archive beside the installer
members=(
    ./escape
    ./VirdPlugin.Installer/../escape
    ./other/escape
    ./VirdPlugin.Installer//setup
    ./VirdPlugin.Installer/./setup
    ./other/libstdc++.so.6
    ./VirdPlugin.Installer/sub/setup
)
for member in "${members[@]}"; do
    note "member: $member"
    rm -rf "$work_dir" /tmp/other
    # A directory that already exists, so only the runner's own check can stop the write.
    mkdir -m 0755 /tmp/other
    make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/setup "$member"
    pack_archive runner "$e2e_dir/payload.tar"
    before=$(outside_work_dir)

    run_chain outside "$e2e_dir/runner" -debug
    expect_status outside 1
    expect_line outside "Error extracting resource: /tmp/${member#./}"
    expect_not_started "$member"
    expect_unchanged "$member: what lies outside the work directory" "$before" outside_work_dir
done

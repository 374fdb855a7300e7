#!/usr/bin/env bash
# A payload member whose name does not lie inside VirdPlugin.Installer/ (no directory, another
# directory, "..", or an empty or "." part) is not extracted: root mode names the destination
# and ends with status 1, the installer is not started, and nothing appears outside.
# A nested key (VirdPlugin.Installer/sub/setup) does lie inside, yet ends the same way today:
# root mode's key check lets it through, but no one makes the folder VirdPlugin.Installer/sub,
# so its write fails (the trace does not tell the two causes apart). That row records what root
# mode does with such a key now, not a rule: pack refuses a nested key, and a root mode that made
# the folder would unpack it.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer/sub" "$tree/other"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/setup"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/sub/setup"
echo escaped >"$tree/escape"
echo escaped >"$tree/other/escape"

# member names in the archive beside the installer
members=(
    ./escape
    ./VirdPlugin.Installer/../escape
    ./other/escape
    ./VirdPlugin.Installer//setup
    ./VirdPlugin.Installer/./setup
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

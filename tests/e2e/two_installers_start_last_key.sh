#!/usr/bin/env bash
# With two members that are not the runtime library, both are unpacked and made 0555, and the one
# whose name sorts last is started, whatever their order in the archive.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/beta"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/alpha"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ \
    ./VirdPlugin.Installer/beta ./VirdPlugin.Installer/alpha
pack_archive runner "$e2e_dir/payload.tar"

run_chain two "$e2e_dir/runner" x
expect_status two 0
report=$(only_report)
expect_argv "$report" beta x
expect_exe "$report" "$work_dir/beta"
for name in alpha beta; do
    [ "$(stat -c %a "$work_dir/$name")" = 555 ] || fail "$name has mode $(stat -c %a "$work_dir/$name")"
    cmp -s "$E2E_INSTALLER" "$work_dir/$name" || fail "$name was not unpacked whole"
done

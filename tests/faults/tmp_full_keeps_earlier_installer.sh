#!/usr/bin/env bash
# When /tmp fills up while the installer is being unpacked, root mode names the destination and
# ends with status 1; the installer of an earlier run stays whole and in place, no temporary file
# is left in the work directory, and nothing is started.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

# A small /tmp: room for the earlier installer, not for the new one.
mount -n -o remount,size=2m /tmp
install_earlier
before=$(work_dir_state)

# The new installer: the report installer with 4 MiB more, so that /tmp fills up during its copy.
tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cat "$E2E_INSTALLER" <(head -c 4M /dev/urandom) >"$tree/VirdPlugin.Installer/$installer_name"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ "./VirdPlugin.Installer/$installer_name"
pack_archive runner "$e2e_dir/payload.tar"

run_chain full "$e2e_dir/runner" -debug
expect_status full 1
expect_line full "Error extracting resource: $work_dir/$installer_name"
expect_nothing_unpacked_or_started full "$before"

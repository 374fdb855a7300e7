#!/usr/bin/env bash
# A payload whose installer is stored as a GNU sparse member, in any of GNU tar's sparse formats,
# is refused as a whole: its data in the archive is not the file, and tar readers differ on it,
# so the installer would be unpacked half-read and started as root. Root mode traces the damage
# and "Resources failed to initialise!", ends with status 1, unpacks and starts nothing, and the
# earlier installer is left as it was.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)
# The installer with a hole of a mebibyte after it and a last byte, which tar stores sparse.
tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
sparse=$tree/VirdPlugin.Installer/$installer_name
cp -- "$E2E_INSTALLER" "$sparse"
truncate -s +1M -- "$sparse"
printf '\n' >>"$sparse"

for format in "gnu" "posix --sparse-version=0.0" "posix --sparse-version=0.1" \
    "posix --sparse-version=1.0"; do
    note "sparse format: $format"
    # shellcheck disable=SC2086 # the format's words are separate options
    env -u TAR_OPTIONS tar --create --file="$e2e_dir/sparse.tar" --directory="$tree" \
        --sparse --format=$format --no-recursion --owner=root:0 --group=root:0 --mtime=@0 \
        -- ./VirdPlugin.Installer/ "./VirdPlugin.Installer/$installer_name" || fail "tar failed"
    pack_archive sparse "$e2e_dir/sparse.tar"

    run_chain sparse "$e2e_dir/sparse" -debug
    expect_status sparse 1
    grep -qE '^Damaged archive at [0-9]+: sparse member$' "$(chain_out sparse)" ||
        fail "$format: no damage line:"$'\n'"$(cat "$(chain_out sparse)")"
    expect_line sparse "Resources failed to initialise!"
    expect_nothing_unpacked_or_started "$format" "$before"
done

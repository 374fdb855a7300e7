#!/usr/bin/env bash
# tar keeps no checksum of a member's data, so the runner cannot notice changed data bytes: the
# changed installer is unpacked and started as if it were whole. Bytes that the archive does not
# use (the padding after a member's data, the blocks after the end-of-archive block) are never
# read, and changing them changes nothing.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

# The installer: the report installer, which still runs with bytes added at its end, plus at
# least 1000 bytes, as many as make its data end 100 bytes into a block, so that padding follows
# it whatever the report installer's own size (which changes with the build's folder).
tree=$e2e_dir/tree
original=$tree/VirdPlugin.Installer/$installer_name
mkdir -p "$tree/VirdPlugin.Installer"
report_size=$(stat -c %s "$E2E_INSTALLER")
added=$((1000 + (612 - (report_size + 1000) % 512) % 512))
cat "$E2E_INSTALLER" <(head -c "$added" /dev/zero | tr '\0' x) >"$original"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ "./VirdPlugin.Installer/$installer_name"
pack_archive runner "$e2e_dir/payload.tar"
read -r offset _ < <(payload_section "$e2e_dir/runner")
data=$((offset + 1024))
installer_size=$(stat -c %s "$original")
end_block=$((data + (installer_size + 511) / 512 * 512))
changed_at=$((installer_size - 500))

# changed byte | its offset in the runner file | unpacked installer: "changed" or "whole"
rows=(
    "a byte of the installer's added data|$((data + changed_at))|changed"
    "the installer's padding|$((data + installer_size + 10))|whole"
    "a byte after the end-of-archive block|$((end_block + 512 + 100))|whole"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what at unpacked <<<"$row"
    note "changed: $what"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    cp "$e2e_dir/runner" "$e2e_dir/changed"
    change_byte "$e2e_dir/changed" "$at"
    cp "$original" "$e2e_dir/expected"
    [ "$unpacked" = whole ] || change_byte "$e2e_dir/expected" "$changed_at"

    run_chain changed "$e2e_dir/changed" -debug
    expect_status changed 0
    expect_argv "$(only_report)" "$installer_name" -debug
    cmp -s "$e2e_dir/expected" "$work_dir/$installer_name" ||
        fail "$what: the unpacked installer is not the $unpacked one"
    [ "$unpacked" = whole ] || ! cmp -s "$original" "$work_dir/$installer_name" ||
        fail "$what: the change did not reach the unpacked installer"
done

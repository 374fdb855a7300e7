#!/usr/bin/env bash
# A member of size 0 is unpacked as an empty file and made 0555 like any other. Beside the
# installer it does no harm; as the startup entry (its name sorts last) it cannot be started,
# which ends root mode with status 1.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/setup"

# name of the empty member | exit status | installer started
rows=("empty|0|yes" "zzz-empty|1|no")
for row in "${rows[@]}"; do
    IFS='|' read -r empty status started <<<"$row"
    note "empty member: $empty"
    rm -rf "$work_dir"
    rm -rf "${reports_dir:?}"/*
    : >"$tree/VirdPlugin.Installer/$empty"
    make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ \
        ./VirdPlugin.Installer/setup "./VirdPlugin.Installer/$empty"
    pack_archive runner "$e2e_dir/payload.tar"

    run_chain empty "$e2e_dir/runner" -debug
    expect_status empty "$status"
    [ "$(stat -c '%F %s %a' "$work_dir/$empty")" = "regular empty file 0 555" ] ||
        fail "$empty: $(stat -c '%F %s %a' "$work_dir/$empty" 2>&1)"
    [ "$(stat -c %a "$work_dir/setup")" = 555 ] || fail "setup has mode $(stat -c %a "$work_dir/setup")"
    if [ "$started" = yes ]; then
        expect_argv "$(only_report)" setup -debug
    else
        expect_line empty "Execl failed"
        expect_not_started "$empty"
    fi
done

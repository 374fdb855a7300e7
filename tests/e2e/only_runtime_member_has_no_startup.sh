#!/usr/bin/env bash
# A payload whose only file is the runtime library has nothing to start: "Can't find startup
# resource" and status 1, after unpacking the library only where the system's is older (29) and
# not where it is new enough (30).
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
head -c 2000 /dev/urandom >"$tree/VirdPlugin.Installer/libstdc++.so.6"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/libstdc++.so.6
pack_archive runner "$e2e_dir/payload.tar"

# level | runtime unpacked
for row in 29:yes 30:no; do
    level=${row%%:*} unpacked=${row##*:}
    note "system level $level"
    rm -rf "$work_dir"
    run_chain "level$level" env PATH="$(level_stub_path "$level")" "$e2e_dir/runner" -debug
    expect_status "level$level" 1
    expect_line "level$level" "Can't find startup resource"
    if [ "$unpacked" = yes ]; then
        cmp -s "$tree/VirdPlugin.Installer/libstdc++.so.6" "$work_dir/libstdc++.so.6" ||
            fail "level $level: runtime not unpacked"
    else
        [ -z "$(ls -A "$work_dir")" ] || fail "level $level: unpacked $(ls -A "$work_dir")"
    fi
done
expect_not_started "a payload without an installer"

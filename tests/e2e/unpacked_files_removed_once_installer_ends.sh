#!/usr/bin/env bash
# Nothing is left behind: once the installer has ended, what the run unpacked (the installer and
# the runtime library) is removed, while the installer finds its files beside it as long as it
# runs. The empty work directory stays, root's, so that no other user can take its name. A runner
# packed with --keep-files keeps the files, and so does one made with objcopy (a plain payload),
# as runners always did.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

runtime_stand_in "$e2e_dir/runtime" 1M
# Level 29: the runtime library is unpacked too. Root runs the runner itself, so that the stand-in
# probe is found through PATH, which pkexec would reset.
path=$(level_stub_path 29)
pack_removing removing setup "$e2e_dir/runtime"
pack_installer keeping setup "$e2e_dir/runtime"
tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cp "$E2E_INSTALLER" "$tree/VirdPlugin.Installer/setup"
cp "$e2e_dir/runtime" "$tree/VirdPlugin.Installer/libstdc++.so.6"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/libstdc++.so.6 \
    ./VirdPlugin.Installer/setup
pack_archive plain "$e2e_dir/payload.tar"

# runner | what the work directory holds once the installer has ended
rows=(
    "removing|"
    "keeping|libstdc++.so.6 setup"
    "plain|libstdc++.so.6 setup"
)
# The names in the work directory, sorted, on one line.
work_dir_names() { find "$work_dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' '; }

for row in "${rows[@]}"; do
    IFS='|' read -r runner left <<<"$row"
    note "$runner"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    # The installer holds on until the test has looked at the work directory.
    touch "$e2e_dir/hold"
    run_chain "$runner" env PATH="$path" "$e2e_dir/$runner" &
    wait_for_reports 1
    installer=$(reports)
    [ "$(work_dir_names)" = "libstdc++.so.6 setup" ] ||
        fail "$runner: while the installer runs the work directory holds: $(work_dir_names)"
    rm "$e2e_dir/held.$installer"
    wait
    expect_status "$runner" 0
    [ "$(work_dir_names)" = "$left" ] ||
        fail "$runner: once the installer ended the work directory holds: $(work_dir_names)"
    expect_mode "$work_dir" 755
done

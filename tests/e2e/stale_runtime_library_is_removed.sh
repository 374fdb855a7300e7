#!/usr/bin/env bash
# A runtime library that an earlier run unpacked (on this system before its upgrade, or from an
# older payload) does not outlive the need for it: on a system whose own libstdc++ is of level
# 30 or more, root mode removes the libstdc++.so.6 in the work directory, and that entry only,
# so that an installer that looks beside itself first loads the system's copy. Below level 30
# the packaged copy replaces it.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

stale=$work_dir/libstdc++.so.6
removed_line="Removed stale runtime library: $stale"
runtime_stand_in "$e2e_dir/runtime" 4099
pack_installer runner setup "$e2e_dir/runtime"
echo "outside the work directory" >"$e2e_dir/link-target"

# Leaves the work directory as an earlier run on a level-29 system did, with the runtime library
# in place as KIND (file or link), and a neighbour that must stay.
leave_earlier_run() { # KIND
    rm -rf "$work_dir" "${reports_dir:?}"/*
    run_chain earlier env PATH="$(level_stub_path 29)" "$e2e_dir/runner"
    expect_status earlier 0
    cmp -s "$e2e_dir/runtime" "$stale" || fail "the earlier run did not unpack the runtime library"
    [ "$1" = file ] || ln -sfn "$e2e_dir/link-target" "$stale"
    echo "kept" >"$work_dir/libstdc++.so.6.0.29"
    rm -rf "${reports_dir:?}"/*
}

# Checks the neighbours and the installer's start after a run that removed the library.
expect_removed() { # NAME
    expect_line "$1" "$removed_line"
    if [ -e "$stale" ] || [ -L "$stale" ]; then fail "$1: $stale is still there"; fi
    [ "$(cat "$work_dir/libstdc++.so.6.0.29")" = kept ] || fail "$1: another entry was touched"
    [ "$(cat "$e2e_dir/link-target")" = "outside the work directory" ] || fail "$1: a link target changed"
    only_report >/dev/null
}

for kind in file link; do
    for level in 30 31; do
        note "$kind, level $level"
        leave_earlier_run "$kind"
        run_chain "root-$kind-$level" env PATH="$(level_stub_path "$level")" "$e2e_dir/runner" -debug
        expect_status "root-$kind-$level" 0
        expect_removed "root-$kind-$level"
    done
done

note "level 29"
leave_earlier_run link
run_chain root-29 env PATH="$(level_stub_path 29)" "$e2e_dir/runner" -debug
expect_status root-29 0
expect_no_line root-29 "$removed_line"
cmp -s "$e2e_dir/runtime" "$stale" || fail "level 29: the packaged runtime library did not replace the old one"

# Something that cannot be removed stands at the name: nothing starts that might load it.
note "not removable"
leave_earlier_run file
rm "$stale"
mkdir "$stale"
touch "$stale/inside"
run_chain busy env PATH="$(level_stub_path 30)" "$e2e_dir/runner" -debug
expect_status busy 1
expect_line busy "Remove stale runtime library failed: 21"
expect_not_started "not removable"

# Through pkexec the probe asks the system itself.
note "user, system level"
leave_earlier_run file
run_chain user "${as_user_command[@]}" "$e2e_dir/runner" -debug
expect_status user 0
wait_for_reports 1
system_level=$(sed -n 's/^Version libstdc++: //p' "$(chain_out user)")
if [ "$system_level" -lt 30 ]; then
    note "the system's libstdc++ is of level $system_level: the packaged copy stays"
    cmp -s "$e2e_dir/runtime" "$stale" || fail "user: the packaged runtime library is not in place"
else
    expect_removed user
fi

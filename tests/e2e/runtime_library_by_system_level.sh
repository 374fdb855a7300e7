#!/usr/bin/env bash
# The packaged runtime library is unpacked when the system's own libstdc++.so.6 is below patch
# level 30, and not at 30. A stand-in `whereis` reports a library link of the given level.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

runtime_stand_in "$e2e_dir/runtime" 4099
pack_installer runner setup "$e2e_dir/runtime"

# level | runtime unpacked
for row in 29:yes 30:no; do
    level=${row%%:*} unpacked=${row##*:}
    note "system level $level"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    run_chain "level$level" env PATH="$(level_stub_path "$level")" "$e2e_dir/runner" -debug
    expect_status "level$level" 0
    expect_line "level$level" "Version libstdc++: $level"
    only_report >/dev/null
    [ "$(stat -c %a "$work_dir/setup")" = 555 ] || fail "installer mode $(stat -c %a "$work_dir/setup")"
    if [ "$unpacked" = yes ]; then
        cmp -s "$e2e_dir/runtime" "$work_dir/libstdc++.so.6" || fail "level $level: runtime not unpacked whole"
        [ "$(stat -c %a "$work_dir/libstdc++.so.6")" != 555 ] || fail "level $level: runtime made 0555"
    else
        [ ! -e "$work_dir/libstdc++.so.6" ] || fail "level $level: runtime unpacked"
    fi
done

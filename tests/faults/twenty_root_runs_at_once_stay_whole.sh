#!/usr/bin/env bash
# Twenty root runs started at the same moment, first on an empty /tmp and then over the work
# directory that they left: each ends with status 0, its installer started from a whole file, none
# is killed by a signal, and afterwards every file in the work directory holds exactly the packed
# bytes, with no temporary file left beside them.
#
# Regression: an installer used to get its name before its mode, so a run whose copy was renamed
# over the path between another run's chmod and execv made that run fail with "Execl failed".
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly runs=20
# A runtime library of some size, unpacked too (system level 29), so that the copies overlap.
runtime_stand_in "$e2e_dir/runtime" 2M
pack_installer runner "$installer_name" "$e2e_dir/runtime"
path=$(level_stub_path 29)
gate=$e2e_dir/gate

# Starts the runs, each waiting at the gate, and opens the gate once all of them wait there.
run_all_at_once() {
    local i
    rm -f "$gate" "$e2e_dir"/ready.*
    mkfifo "$gate"
    for ((i = 0; i < runs; i++)); do
        # shellcheck disable=SC2016 # expanded by the inner shell
        run_chain "run$i" bash -c '
            touch "$1.$2" && read -r _ <"$3"; exec env PATH="$4" "$0" -debug' \
            "$e2e_dir/runner" "$e2e_dir/ready" "$i" "$gate" "$path" &
    done
    local tries=0
    until [ "$(find "$e2e_dir" -maxdepth 1 -name 'ready.*' | wc -l)" -eq $runs ]; do
        tries=$((tries + 1))
        [ $tries -lt 600 ] || fail "the runs did not all reach the gate"
        sleep 0.1
    done
    # Held open for reading and writing, the gate lets every run open it, and each reads a line.
    local open_gate
    exec {open_gate}<>"$gate"
    printf '\n%.0s' $(seq $runs) >&"$open_gate"
    wait
    exec {open_gate}>&-
}

for round in "empty /tmp" "earlier work directory"; do
    note "$runs runs at once over: $round"
    rm -rf "${reports_dir:?}"/*
    run_all_at_once
    started=0
    for ((i = 0; i < runs; i++)); do
        status=$(chain_status "run$i")
        [ "$status" -eq 0 ] ||
            fail "run $i ended with status $status:"$'\n'"$(cat "$(chain_out "run$i")" "$e2e_dir/run$i.err")"
        started=$((started + 1))
    done
    # An installer that started from a torn file would crash or fail before it reports.
    [ "$(report_count)" -eq $started ] || fail "$started runs started an installer, $(report_count) reported"
    for report in $(reports); do expect_argv "$reports_dir/$report" "$installer_name" -debug; done
    cmp -s "$E2E_INSTALLER" "$work_dir/$installer_name" || fail "the installer is not whole"
    cmp -s "$e2e_dir/runtime" "$work_dir/libstdc++.so.6" || fail "the runtime library is not whole"
    left=$(find "$work_dir" -mindepth 1 ! -name "$installer_name" ! -name libstdc++.so.6)
    [ -z "$left" ] || fail "left in the work directory: $left"
done

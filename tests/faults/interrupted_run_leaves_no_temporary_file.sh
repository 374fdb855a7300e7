#!/usr/bin/env bash
# A run ended by a signal while it unpacks (Ctrl-C, a closed terminal, kill, a cut pipe on the
# trace) removes its temporary files before it ends, in either payload form: it unpacks nothing,
# starts nothing, and leaves nothing of its own in the work directory. A run killed outright
# (SIGKILL) cannot clean up; the next run removes what it left. A preloaded rename sends the
# signal at the moment a finished temporary file is about to take its name.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs
[ -f "${FAULTS_SIGNAL_AT_RENAME:-}" ] || fail "FAULTS_SIGNAL_AT_RENAME is not set (see CMakeLists.txt)"

readonly runtime=$e2e_dir/runtime
runtime_stand_in "$runtime" 1M
path=$(level_stub_path 29)
"$E2E_PACK" --runner "$E2E_RUNNER" --installer "$E2E_INSTALLER" --installer-name "$installer_name" \
    --runtime "$runtime" --keep-files --output "$e2e_dir/compressed" >/dev/null || fail "pack failed"
"$E2E_PACK" --runner "$E2E_RUNNER" --installer "$E2E_INSTALLER" --installer-name "$installer_name" \
    --runtime "$runtime" --store --keep-files --output "$e2e_dir/stored" >/dev/null || fail "pack --store failed"

temporary_files() { find "$work_dir" -mindepth 1 -name '.*.????????'; }

# Runs the runner FORM as root, with the signal SIGNAL sent at its first rename into the work
# directory.
run_signalled() { # NAME FORM SIGNAL
    run_chain "$1" env PATH="$path" LD_PRELOAD="$FAULTS_SIGNAL_AT_RENAME" \
        SIGNAL_AT_RENAME="$(kill -l "$3")" RENAME_FOLDER="$work_dir" "$e2e_dir/$2" -debug
}

for form in stored compressed; do
    for signal in INT TERM HUP PIPE; do
        name=$form-$signal
        note "$name"
        rm -rf "$work_dir" "${reports_dir:?}"/*
        run_signalled "$name" "$form" "$signal"
        expect_status "$name" $((128 + $(kill -l "$signal")))
        left=$(temporary_files)
        [ -z "$left" ] || fail "$name: left behind: $left"
        expect_nothing_unpacked_or_started "$name" "$(stat -c '%n %F %a %U:%G' -- "$work_dir")"
    done

    note "$form: killed outright, then run again"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    run_signalled "$form-KILL" "$form" KILL
    expect_status "$form-KILL" 137
    [ -n "$(temporary_files)" ] || fail "$form-KILL: no temporary file left; the test did not happen"
    run_chain "$form-again" env PATH="$path" "$e2e_dir/$form" -debug
    expect_status "$form-again" 0
    only_report >/dev/null
    left=$(temporary_files)
    [ -z "$left" ] || fail "$form-again: the killed run's files are still there: $left"
    cmp -s "$runtime" "$work_dir/libstdc++.so.6" || fail "$form-again: the runtime library is not whole"
done

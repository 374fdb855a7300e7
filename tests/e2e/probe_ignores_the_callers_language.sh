#!/usr/bin/env bash
# The user's language travels through pkexec to root mode, whose probe reads the reports of
# `whereis` and `stat`: the probe's commands run in the C locale, so the level found is the same
# in every language and the packaged runtime library is unpacked only when the system needs it.
# The installer still gets the user's language settings unchanged.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

runtime_stand_in "$e2e_dir/runtime" 4099
pack_installer runner setup "$e2e_dir/runtime"

# Runs the chain as the user with the language settings given as NAME=VALUE words; prints the
# level that the probe found.
probe_as_user() { # NAME [SETTING...]
    local name=$1
    shift
    rm -rf "$work_dir" "${reports_dir:?}"/*
    run_chain "$name" "${as_user_command[@]}" "$@" "$e2e_dir/runner" -debug
    expect_status "$name" 0
    wait_for_reports 1
    sed -n 's/^Version libstdc++: //p' "$(chain_out "$name")"
}

system_level=$(probe_as_user plain)
[ -n "$system_level" ] || fail "no 'Version libstdc++: ' line"
note "the system's level: $system_level"

for language in zh_CN zh_TW vi; do
    note "LANGUAGE=$language"
    [ "$(env -u LC_ALL LANG=C.UTF-8 LANGUAGE="$language" stat / | head -n 1)" != "$(stat / | head -n 1)" ] ||
        note "stat has no $language translation here: this row cannot show the fault"
    level=$(probe_as_user "$language" LANG=C.UTF-8 LANGUAGE="$language")
    [ "$level" = "$system_level" ] ||
        fail "LANGUAGE=$language: the probe found level '$level', in the C locale $system_level"
    if [ "$system_level" -ge 30 ]; then
        [ ! -e "$work_dir/libstdc++.so.6" ] || fail "LANGUAGE=$language: the runtime library was unpacked"
    fi
    report=$(only_report)
    [ "$(report_env "$report" LANGUAGE)" = "$language" ] || fail "the installer's LANGUAGE changed"
    [ "$(report_env "$report" LANG)" = C.UTF-8 ] || fail "the installer's LANG changed"
    ! tr '\0' '\n' <"$report/env" | grep -q '^LC_ALL=' || fail "the installer got LC_ALL"
done

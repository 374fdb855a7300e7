#!/usr/bin/env bash
# A runner whose path holds "=" (a download folder such as setup=2.0/) relaunches through the
# real pkexec like any other: `env` would take such a path for one more assignment. The installer
# gets the user's arguments and display settings as from any other path.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
for path in "Downloads/setup=2.0/runner" "Downloads/runner=2.0" "=/runner" "a b=\$(touch /tmp/x)'/runner"; do
    note "$path"
    rm -rf "$work_dir" "${reports_dir:?}"/* "$e2e_dir/paths"
    runner=$e2e_dir/paths/$path
    mkdir -p "$(dirname -- "$runner")"
    cp "$e2e_dir/runner" "$runner"
    # The test's own env would take the path for an assignment as well.
    # shellcheck disable=SC2016 # expanded by the inner shell
    run_chain equals "${as_user_command[@]}" DISPLAY=:3 XAUTHORITY='/home/a=b/.Xauthority' \
        /bin/sh -c 'exec "$0" "$@"' "$runner" -debug 'x=y'
    expect_status equals 0
    expect_line equals "RunRunner: User allowed elevation, starting as root"
    report=$(only_report)
    expect_argv "$report" setup -user "$e2e_user" -pid "$(chain_pid equals)" -debug 'x=y'
    [ "$(report_env "$report" DISPLAY)" = :3 ] || fail "DISPLAY: '$(report_env "$report" DISPLAY)'"
    [ "$(report_env "$report" XAUTHORITY)" = '/home/a=b/.Xauthority' ] ||
        fail "XAUTHORITY: '$(report_env "$report" XAUTHORITY)'"
    [ ! -e /tmp/x ] || fail "a shell ran a command from the path"
done

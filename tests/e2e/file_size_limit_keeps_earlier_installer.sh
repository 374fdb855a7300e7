#!/usr/bin/env bash
# A file-size limit (ulimit -f) that the user hands through pkexec, too small for the installer:
# root mode is not killed by SIGXFSZ in the middle of the copy. The copy fails, its temporary file
# is removed, "Error extracting resource: <destination>" names it and the root runner ends with
# status 1; the installer of an earlier run stays whole and nothing starts. An installer that
# fits under the limit starts with SIGXFSZ's default action, as the user handed it over.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly limit_kib=1024
# The earlier installer: the report installer as it is, well under the limit.
pack_installer earlier setup
# The new one: the report installer with 2 MiB more, over the limit.
tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cat "$E2E_INSTALLER" <(head -c 2M /dev/urandom) >"$tree/VirdPlugin.Installer/setup"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/setup
pack_archive large "$e2e_dir/payload.tar"

# Starts RUNNER under the limit, the way START says: "user" through pkexec, or "root" directly.
start_limited() { # NAME START RUNNER
    # shellcheck disable=SC2016 # expanded by the inner shell
    local limited=(/bin/sh -c 'ulimit -f "$1" && exec "$0" -debug' "$e2e_dir/$3" "$limit_kib")
    if [ "$2" = user ]; then
        run_chain "$1" "${as_user_command[@]}" "${limited[@]}"
    else
        run_chain "$1" "${limited[@]}"
    fi
}

for start in user root; do
    note "$start"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    start_limited "$start-earlier" "$start" earlier
    expect_status "$start-earlier" 0
    [ "$(report_sigxfsz "$(only_report)")" = default ] ||
        fail "$start: the installer starts with SIGXFSZ $(report_sigxfsz "$(only_report)")"
    rm -rf "${reports_dir:?}"/*
    before=$(work_dir_state)

    start_limited "$start" "$start" large
    expect_line "$start" "Error extracting resource: $work_dir/setup"
    if [ "$start" = user ]; then
        # The root runner's status reaches the user-mode child only as success or not.
        expect_status "$start" 0
        expect_line "$start" "RunRunner: User cancelled elevation, not start"
    else
        expect_status "$start" 1
    fi
    expect_nothing_unpacked_or_started "$start" "$before"
done

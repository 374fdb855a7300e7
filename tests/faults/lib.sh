# shellcheck shell=bash
# Shared helpers of the fault tests, on top of the end-to-end helpers (tests/e2e/lib.sh). Each
# fault test runs as root inside tests/sandbox/run, starts packaged runners as root directly (root
# mode is where the runner writes and starts files) and checks the exit status, the exact trace
# line, and that nothing that was there before is lost.
source "$(dirname -- "${BASH_SOURCE[0]}")/../e2e/lib.sh"

# The name of the installer in every payload of the fault tests.
readonly installer_name=setup

# Leaves a work directory as a successful earlier run leaves it: the report installer unpacked as
# $work_dir/setup and started once. The report of that start is removed, so that report_count
# counts only the installers of the fault under test.
install_earlier() {
    pack_installer earlier "$installer_name"
    run_chain earlier "$e2e_dir/earlier" -debug
    expect_status earlier 0
    only_report >/dev/null
    rm -rf "${reports_dir:?}"/*
}

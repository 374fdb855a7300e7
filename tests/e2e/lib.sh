# shellcheck shell=bash
# shellcheck disable=SC2034 # the constants are for the tests that source this file
# Shared helpers of the sandboxed suites: the end-to-end, fault, authentication and portable
# tests. Each test is a bash script that sources this file (directly or through its suite's
# lib.sh) and, except the few that test the sandbox from outside, runs as root inside
# tests/sandbox/run, where /tmp and /run are private and pkexec meets a real polkit.
#
# The build hands the tests their inputs through the environment:
#   E2E_RUNNER     the linked runner executable, without payload
#   E2E_PACK       pack, which attaches a payload to it
#   E2E_INSTALLER  the report installer (report_installer.cpp)
#   E2E_RUNTIME    a stand-in for the runtime library: a shared library named libstdc++.so.6
#   E2E_DEMO_RUNNER  the packaged demo runner
#   E2E_ATTACKER   a program that opens the files created in a folder (open_created_files.cpp)
source "$(dirname -- "${BASH_SOURCE[0]}")/../support/lib.sh"
# The modes of what the tests and the runner create, whatever the caller's umask.
umask 022

readonly e2e_user=nobody
readonly e2e_group=nogroup
readonly work_dir=/tmp/VirdPlugin.Installer
# Where root mode unpacks when /tmp cannot serve.
readonly fallback_work_dir=/run/VirdPlugin.Installer
# Everything a test makes lives here, in the sandbox's private /run, which nobody can read but
# not write. The report installer writes under reports/ (the path is built into it).
readonly e2e_dir=/run/e2e
readonly reports_dir=$e2e_dir/reports
# How long a started chain (runner, pkexec, root runner, installer) may take to finish.
readonly chain_seconds=60
readonly app_version=${E2E_APP_VERSION-} # the project version, set by ctest like the inputs

user_uid=$(id -u "$e2e_user")
readonly user_uid

# Every test that plants files runs in the sandbox: against the machine's own /tmp it would
# plant them there.
require_sandbox() {
    if [ "$(id -u)" -ne 0 ] || [ ! -d /run/sandbox ]; then
        fail "run this test through tests/sandbox/run"
    fi
    mkdir -p "$reports_dir"
}

# For the tests of the runner: the sandbox and the built inputs.
require_runner_inputs() {
    require_sandbox
    local _input
    for _input in E2E_RUNNER E2E_PACK E2E_INSTALLER; do
        [ -n "${!_input:-}" ] || fail "$_input is not set (ctest sets it; see tests/e2e/CMakeLists.txt)"
        [ -f "${!_input}" ] || fail "$_input: '${!_input}' does not exist; build first"
    done
}

# The prefix that runs a command as the unprivileged test user with a clean environment; NAME=VALUE
# words may stand before the command. As an array it can be handed to run_chain.
readonly as_user_command=(setpriv --reuid "$e2e_user" --regid "$e2e_group" --clear-groups
    env -i PATH=/usr/bin:/bin HOME=/)
as_user() { "${as_user_command[@]}" "$@"; }

# The runner starts pkexec by its absolute path, so a test that puts a program of its own between
# the runner and pkexec binds it over /usr/bin/pkexec, in the sandbox's mount namespace only (the
# machine's stays as it is): `wrap_pkexec PROGRAM`. The program reaches the real pkexec at
# $real_pkexec, still set-user-ID root: a bind mount keeps the mount options of the file system
# that the file comes from, not those of the sandbox's nosuid /run.
readonly real_pkexec=$e2e_dir/real-pkexec
wrap_pkexec() { # PROGRAM
    if ! mountpoint -q "$real_pkexec"; then
        : >"$real_pkexec"
        mount -n --bind /usr/bin/pkexec "$real_pkexec"
    fi
    install -m 0755 "$1" "$e2e_dir/pkexec-wrapper"
    mountpoint -q /usr/bin/pkexec || mount -n --bind "$e2e_dir/pkexec-wrapper" /usr/bin/pkexec
}

# Makes a packaged runner at $e2e_dir/NAME holding the report installer under INSTALLER_NAME and,
# when given, the runtime library file RUNTIME: `pack_installer NAME INSTALLER_NAME [RUNTIME]`.
# Its runner keeps the unpacked files once the installer has ended (--keep-files), so that a test
# can look at what was unpacked; `pack_removing` makes one that removes them, as by default.
pack_installer() {
    pack_removing "$@" --keep-files
}
pack_removing() { # NAME INSTALLER_NAME [RUNTIME] [PACK_OPTION...]
    local _args=(--runner "$E2E_RUNNER" --installer "$E2E_INSTALLER" --installer-name "$2")
    local _name=$1
    shift 2
    if [ $# -gt 0 ] && [[ $1 != --* ]]; then
        _args+=(--runtime "$1")
        shift
    fi
    "$E2E_PACK" "${_args[@]}" "$@" --output "$e2e_dir/$_name" >/dev/null || fail "pack failed for $_name"
}

# Writes a runtime library stand-in at FILE that pack accepts, followed by SIZE random bytes, so
# that each run's copy differs: `runtime_stand_in FILE SIZE`.
runtime_stand_in() {
    { cat -- "$E2E_RUNTIME" && head -c "$2" /dev/urandom; } >"$1" || fail "cannot write $1"
}

# Makes a packaged runner at $e2e_dir/NAME that carries the tar file TAR as it is, attached by
# objcopy: pack refuses payloads that break the layout, which these tests need.
pack_archive() { # NAME TAR
    objcopy --add-section ".blobres=$2" -- "$E2E_RUNNER" "$e2e_dir/$1" ||
        fail "objcopy failed for $1"
}

# "OFFSET SIZE" of the section NAME in the ELF file FILE, in decimal bytes.
named_section() { # FILE NAME
    local _offset='' _size=''
    read -r _size _offset < <(objdump -h -- "$1" | awk -v name="$2" '$2 == name { print $3, $6 }') ||
        true
    [ -n "$_offset" ] || fail "$1 has no $2 section"
    echo "$((16#$_offset)) $((16#$_size))"
}

# "OFFSET SIZE" of the payload section ".blobres" in the packaged runner FILE, in decimal bytes.
payload_section() { named_section "$1" .blobres; }

# Changes the byte at OFFSET of FILE (its lowest bit is flipped), leaving every other byte.
change_byte() { # FILE OFFSET
    local _value
    _value=$(od -An -tu1 -j "$2" -N 1 -- "$1" | tr -d ' ')
    [ -n "$_value" ] || fail "$1 has no byte at $2"
    # shellcheck disable=SC2059 # the format is the octal escape of the new byte
    printf "\\$(printf '%03o' $((_value ^ 1)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Copies the packaged runner FROM to TO with one byte in the middle of its payload changed, as a
# download changed on the way would be.
damaged_copy() { # FROM TO
    local _offset _size
    read -r _offset _size < <(payload_section "$1")
    cp -- "$1" "$2"
    change_byte "$2" $((_offset + _size / 2))
}

# Makes a packaged runner at $e2e_dir/NAME, attached by objcopy, whose only member is the installer
# VirdPlugin.Installer/setup with the bytes CONTENT (printf's format): for installers that pack
# refuses, such as a script whose interpreter others can change. `pack_installer_bytes NAME CONTENT`
pack_installer_bytes() {
    local _tree=$e2e_dir/$1.tree
    rm -rf "$_tree"
    mkdir -p "$_tree/VirdPlugin.Installer"
    # shellcheck disable=SC2059 # the content is the format
    printf "$2" >"$_tree/VirdPlugin.Installer/setup"
    make_tar "$e2e_dir/$1.tar" "$_tree" ./VirdPlugin.Installer/ ./VirdPlugin.Installer/setup
    pack_archive "$1" "$e2e_dir/$1.tar"
}

# Writes a tar like the packaged one from the tree below DIR, with the members named exactly as
# given and in the given order: `make_tar TAR DIR MEMBER...`. --absolute-names keeps names with
# ".." as they are, for archives that try to leave the work directory; --hard-dereference stores
# a second name of the same file as a file of its own, not as a hard link.
make_tar() {
    local _tar_file=$1 _dir=$2
    shift 2
    env -u TAR_OPTIONS tar --create --file="$_tar_file" --directory="$_dir" --format=gnu \
        --blocking-factor=20 --no-recursion --owner=root:0 --group=root:0 --mtime=@0 \
        --absolute-names --hard-dereference -- "$@" || fail "tar failed"
}

# Makes a folder with a stand-in `whereis` that reports a libstdc++.so.6 linked to
# libstdc++.so.6.0.LEVEL, and prints a PATH that finds it first: `level_stub_path LEVEL`.
level_stub_path() {
    local _stub=$e2e_dir/level-$1
    mkdir -p "$_stub/bin" "$_stub/lib"
    ln -sfn "libstdc++.so.6.0.$1" "$_stub/lib/libstdc++.so.6"
    printf '#!/bin/sh\necho "libstdc++.so.6: %s"\n' "$_stub/lib/libstdc++.so.6" >"$_stub/bin/whereis"
    chmod 0755 "$_stub/bin/whereis"
    echo "$_stub/bin:/usr/bin:/bin"
}

# Starts a chain and waits until every process in it is done: `run_chain NAME COMMAND [ARG...]`,
# where COMMAND is a program (or "${as_user_command[@]}" and a program), not a shell function.
# The command's standard output goes to $e2e_dir/NAME.out, its standard error to NAME.err, its
# own exit status to NAME.status and its pid to NAME.pid. The wait is for the end of the output
# pipe: every process of the chain (the forked child, pkexec, the root runner, the installer)
# holds it until it ends.
run_chain() {
    local _name=$1
    shift
    local _out=$e2e_dir/$_name
    set +e
    (
        echo "$BASHPID" >"$_out.pid"
        exec "$@" 2>"$_out.err"
    ) | timeout "$chain_seconds" cat >"$_out.out"
    local _statuses=("${PIPESTATUS[@]}")
    set -e
    echo "${_statuses[0]}" >"$_out.status"
    [ "${_statuses[1]}" -ne 124 ] || fail "$_name: the chain did not end within $chain_seconds s"
}

chain_status() { cat "$e2e_dir/$1.status"; }
chain_pid() { cat "$e2e_dir/$1.pid"; }
chain_out() { echo "$e2e_dir/$1.out"; }

expect_status() { # NAME STATUS
    local _status
    _status=$(chain_status "$1")
    [ "$_status" = "$2" ] || fail "$1: exit status $_status, expected $2; output: $(cat "$e2e_dir/$1.out" "$e2e_dir/$1.err")"
}

# Asserts that the chain's standard output has exactly this line.
expect_line() { # NAME LINE
    grep -qxF -- "$2" "$(chain_out "$1")" ||
        fail "$1: no line '$2' in the output:"$'\n'"$(cat "$(chain_out "$1")")"
}

expect_no_line() { # NAME LINE
    ! grep -qxF -- "$2" "$(chain_out "$1")" || fail "$1: unexpected line '$2'"
}

expect_empty() { # FILE
    [ ! -s "$1" ] || fail "$1 is not empty:"$'\n'"$(cat "$1")"
}

expect_mode() { # PATH MODE (octal, as stat prints it)
    local _mode
    _mode=$(stat -c %a -- "$1") || fail "$1 is missing"
    [ "$_mode" = "$2" ] || fail "$1 has mode $_mode, expected $2"
}

# The report folders of installers that have run, one per installer process, named by its pid.
reports() { find "$reports_dir" -mindepth 1 -maxdepth 1 -type d ! -name '*.partial' -printf '%f\n' | sort -n; }

report_count() { reports | wc -l; }

# The one report there is; fails unless exactly one installer ran.
only_report() {
    local _found
    _found=$(reports)
    [ -n "$_found" ] || fail "the installer did not run"
    [ "$(wc -l <<<"$_found")" -eq 1 ] || fail "more than one installer ran: $_found"
    echo "$reports_dir/$_found"
}

# Runs COMMAND every tenth of a second until it succeeds; false once SECONDS have passed first.
poll_until() { # SECONDS COMMAND...
    local _tenths=$(($1 * 10))
    shift
    until "$@" >/dev/null 2>&1; do
        _tenths=$((_tenths - 1))
        [ $_tenths -gt 0 ] || return 1
        sleep 0.1
    done
}

reports_at_least() { [ "$(report_count)" -ge "$1" ]; }

# Waits until COUNT installers have reported (the installer does not end the chain when held).
wait_for_reports() { # COUNT
    poll_until "$chain_seconds" reports_at_least "$1" ||
        fail "only $(report_count) of $1 installers reported"
}

# Asserts that the report's argument vector is exactly the given words, argument 0 first.
expect_argv() { # REPORT WORD...
    local _report=$1
    shift
    printf '%s\0' "$@" | cmp -s - "$_report/argv" ||
        fail "installer arguments differ: got [$(tr '\0' '|' <"$_report/argv")], expected [$(printf '%s|' "$@")]"
}

# The value of an environment entry of the installer; fails when it is not set.
report_env() { # REPORT NAME
    local _entry
    while IFS= read -r -d '' _entry; do
        if [ "${_entry%%=*}" = "$2" ]; then
            printf '%s' "${_entry#*=}"
            return 0
        fi
    done <"$1/env"
    fail "the installer's environment has no $2"
}

# "uid euid gid egid" of the installer.
report_ids() { cat "$1/ids"; }

# The installer's umask in octal, and what SIGXFSZ did in it: default or ignored.
report_umask() { cat "$1/umask"; }
report_sigxfsz() { cat "$1/sigxfsz"; }

# Asserts that the installer was started from this file.
expect_exe() { # REPORT PATH
    [ "$(cat "$1/exe")" = "$2" ] || fail "the installer was started from $(cat "$1/exe"), expected $2"
}

# Asserts that no installer has run since the reports were last cleared; WHAT names the case.
expect_not_started() { # WHAT
    [ "$(report_count)" -eq 0 ] || fail "$1: an installer ran"
}

# A listing that shows any change to the files below the given paths: type, mode, owner, size,
# modification time, link target and content digest of each. Trees that the sandbox keeps visible
# are mounts of their own and are not entered (-xdev).
snapshot() { # PATH...
    find "$@" -xdev -printf '%p %y %m %U:%G %s %T@ %l\n' | sort
    find "$@" -xdev -type f -print0 | sort -z | xargs -0r sha256sum
}

# Everything under /tmp except the work directory and what lies in it.
outside_work_dir() {
    find /tmp -xdev -mindepth 1 ! -path "$work_dir" ! -path "$work_dir/*" \
        -printf '%p %y %m %U:%G %s %T@ %l\n' | sort
}

# Asserts that COMMAND... still prints BEFORE (what it printed earlier, as `snapshot PATH...`
# does); WHAT names it in the failure message.
expect_unchanged() { # WHAT BEFORE COMMAND...
    local _what=$1 _before=$2 _now
    shift 2
    _now=$("$@")
    [ "$_now" = "$_before" ] || fail "$_what changed:"$'\n'"$(diff <(echo "$_before") <(echo "$_now"))"
}

# What a run must not lose in the work directory: the directory's type, mode and owner, and every
# entry in it with its mode, owner, size, time and content digest; nothing when there is none.
# The directory's own times are left out, since a failed extraction creates and removes its
# temporary file there.
work_dir_state() {
    [ -e "$work_dir" ] || [ -L "$work_dir" ] || return 0
    stat -c '%n %F %a %U:%G' -- "$work_dir"
    # An empty directory leaves grep nothing to print, which is no failure.
    snapshot "$work_dir" | grep -v "^$work_dir d " || [ $? -eq 1 ]
}

# Asserts that a failed run unpacked nothing and started nothing: the work directory is as
# work_dir_state printed BEFORE the run ("" when there was none), and no installer has reported.
# WHAT names the case.
expect_nothing_unpacked_or_started() { # WHAT BEFORE
    expect_unchanged "$1: the work directory" "$2" work_dir_state
    expect_not_started "$1"
}

# Asserts that the chain NAME, started by the user with -debug where no work directory was, was
# refused elevation: the user-mode runner ended with 0, its child reported the refusal, no root
# runner started, and nothing was unpacked or started.
expect_refused() { # NAME
    expect_status "$1" 0
    expect_line "$1" "RunRunner: User cancelled elevation, not start"
    expect_no_line "$1" "App Version: $app_version"
    expect_nothing_unpacked_or_started "$1" ""
}

#!/usr/bin/env bash
# The relaunch goes by path, so a user who can change the runner file, or a folder on its path,
# could swap in their own program while the password dialog is open. User mode does not relaunch
# such a runner: it traces why, starts no pkexec and still ends with status 0. A sticky folder
# that every user can write, such as /tmp, is fine for a runner that the caller owns.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly other_user=daemon
pack_installer runner setup

# Places a copy of the runner at PATH (its folders made as root, 0755) and runs it as the user.
# SETUP is a shell command run with the runner's path as $1, before the start.
run_from() { # NAME PATH SETUP
    rm -rf "$work_dir" "${reports_dir:?}"/* "$e2e_dir/places" /tmp/places
    mkdir -p "$(dirname -- "$2")"
    install -m 0755 -o "$e2e_user" -g "$e2e_group" "$e2e_dir/runner" "$2"
    bash -ec "$3" setup "$2" || fail "$1: setting up failed"
    run_chain "$1" "${as_user_command[@]}" "$2" -debug
    expect_status "$1" 0
    expect_line "$1" "Exit runner"
}

# name | runner path | setup | entry that others can change, and why ("" when relaunched)
rows=(
    "safe|$e2e_dir/places/safe/runner|:|"
    "tmp|/tmp/runner|:|"
    "sticky|$e2e_dir/places/sticky/runner|chmod 1777 \"\${1%/*}\"|"
    "open folder|$e2e_dir/places/open/runner|chmod 0777 \"\${1%/*}\"|$e2e_dir/places/open is writable by other users"
    "open folder above|$e2e_dir/places/open/dl/runner|chmod 0777 $e2e_dir/places/open|$e2e_dir/places/open is writable by other users"
    "open runner|$e2e_dir/places/a/runner|chmod 0757 \"\$1\"|$e2e_dir/places/a/runner is writable by other users"
    "group runner|$e2e_dir/places/a/runner|chgrp $other_user \"\$1\" && chmod 0775 \"\$1\"|$e2e_dir/places/a/runner is writable by other users"
    "other's folder|$e2e_dir/places/theirs/runner|chown $other_user \"\${1%/*}\"|$e2e_dir/places/theirs is owned by another user"
    "other's runner|$e2e_dir/places/a/runner|chown $other_user \"\$1\"|$e2e_dir/places/a/runner is owned by another user"
    "other's runner in tmp|/tmp/runner|chown $other_user \"\$1\"|/tmp/runner is owned by another user"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name path setup problem <<<"$row"
    note "$name"
    run_from "$name" "$path" "$setup"
    if [ -z "$problem" ]; then
        expect_line "$name" "RunRunner: User allowed elevation, starting as root"
        only_report >/dev/null
    else
        expect_line "$name" "Relaunch refused: $problem"
        expect_no_line "$name" "Fork for pkexec"
        ! grep -q '^App Version: ' "$(chain_out "$name")" || fail "$name: the root runner started"
        expect_not_started "$name"
    fi
done

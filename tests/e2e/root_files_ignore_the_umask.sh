#!/usr/bin/env bash
# The umask that the user hands through pkexec decides nothing about root mode's files, under
# umask 000 as under 077: the work directory is made 0755, the installer ends 0555 and the runtime
# library 0644, and while a member is being written its temporary file is root's alone, so another
# local user who opens it the moment it appears (to write their own program into it before root
# starts it) is refused. The installer itself runs with the user's umask, as any program that
# pkexec starts does.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly attacker=daemon
install -m 0755 "$E2E_ATTACKER" "$e2e_dir/attacker"

# A large installer, so that its copy lasts long enough for the attacker to act during it.
tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cat "$E2E_INSTALLER" <(head -c 32M /dev/zero) >"$tree/VirdPlugin.Installer/setup"
head -c 4099 /dev/urandom >"$tree/VirdPlugin.Installer/libstdc++.so.6"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ \
    ./VirdPlugin.Installer/libstdc++.so.6 ./VirdPlugin.Installer/setup
pack_archive runner "$e2e_dir/payload.tar"

# Starts the runner with the umask MASK, the way START says: "user" through pkexec (on the
# system's own libstdc++ level), "root" directly on a system of level 29, so that the runtime
# library is unpacked too.
start() { # NAME START MASK
    # shellcheck disable=SC2016 # expanded by the inner shell
    if [ "$2" = user ]; then
        run_chain "$1" "${as_user_command[@]}" /bin/sh -c 'umask "$1" && exec "$0" -debug' \
            "$e2e_dir/runner" "$3"
    else
        run_chain "$1" env PATH="$(level_stub_path 29)" /bin/sh -c \
            'umask "$1" && exec "$0" -debug' "$e2e_dir/runner" "$3"
    fi
    expect_status "$1" 0
}

# The modes after a run, and the umask that its installer got.
expect_modes() { # NAME MASK
    expect_mode "$work_dir" 755
    expect_mode "$work_dir/setup" 555
    if grep -qxF "Version libstdc++: 29" "$(chain_out "$1")"; then
        expect_mode "$work_dir/libstdc++.so.6" 644
    fi
    [ "$(report_umask "$(only_report)")" = "$2" ] ||
        fail "$1: the installer's umask is $(report_umask "$(only_report)"), expected $2"
}

for start in user root; do
    for mask in 000 077; do
        name=$start-$mask
        note "$name"
        rm -rf "$work_dir" "${reports_dir:?}"/*
        # The first run makes the work directory.
        start "$name-first" "$start" "$mask"
        expect_modes "$name-first" "$mask"

        # The second run writes into it while the attacker watches.
        rm -rf "${reports_dir:?}"/*
        setpriv --reuid "$attacker" --regid "$attacker" --clear-groups \
            "$e2e_dir/attacker" "$work_dir" setup >"$e2e_dir/$name.attack" &
        attacker_pid=$!
        tries=0
        until grep -qx ready "$e2e_dir/$name.attack"; do
            tries=$((tries + 1))
            [ $tries -lt 100 ] || fail "the attacker did not start"
            sleep 0.1
        done
        start "$name" "$start" "$mask"
        wait "$attacker_pid" || fail "$name: the attacker did not see the installer arrive"
        expect_modes "$name" "$mask"
        grep -qE '^(opened|refused) \.setup\.' "$e2e_dir/$name.attack" ||
            fail "$name: the attacker saw no temporary file:"$'\n'"$(cat "$e2e_dir/$name.attack")"
        ! grep -q '^opened' "$e2e_dir/$name.attack" ||
            fail "$name: another user opened root's file for writing:"$'\n'"$(cat "$e2e_dir/$name.attack")"
    done
done

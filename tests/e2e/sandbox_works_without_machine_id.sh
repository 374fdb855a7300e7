#!/usr/bin/env bash
# On a machine without a machine id (a fresh container) the system bus, polkit and pkexec of the
# sandbox work as usual: none of them needs one.
source "$(dirname -- "$0")/lib.sh"
require_sandbox

# Hide both ids in this (outer) sandbox, then start a sandbox inside it.
touch "$e2e_dir/empty"
[ ! -e /etc/machine-id ] || mount -n --bind "$e2e_dir/empty" /etc/machine-id
[ ! -d /var/lib/dbus ] || mount -n -t tmpfs -o mode=0755 no-machine-id /var/lib/dbus
! dbus-uuidgen --get >/dev/null 2>&1 || fail "a machine id is still visible"

uid=$("$(dirname -- "$0")/../sandbox/run" -- setpriv --reuid "$e2e_user" --regid "$e2e_group" \
    --clear-groups env -i PATH=/usr/bin:/bin pkexec --user root /usr/bin/id -u </dev/null) ||
    fail "the inner sandbox failed"
[ "$uid" = 0 ] || fail "pkexec ran the command as uid '$uid'"

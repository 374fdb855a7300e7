#!/usr/bin/env bash
# Whatever a command does in the sandbox under /tmp, /run and polkit's rule folders stays there,
# and every process that it leaves behind ends with the sandbox.
source "$(dirname -- "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root"
sandbox=$(dirname -- "$(readlink -f -- "$0")")/../sandbox/run

marker=e2e-sandbox-marker.$$
watched=(/etc/polkit-1 /usr/share/polkit-1/rules.d /run/dbus /var/lib/dbus)
machine_state() {
    snapshot "${watched[@]}" 2>&1
    ls -A /run
    stat -c '%F %U %a' "$work_dir" 2>&1 || true
}
before=$(machine_state)

# The command writes everywhere the sandbox covers, leaves a process running, and names its pid
# namespace so that its processes can be looked for afterwards.
namespace=$("$sandbox" -- bash -c "
    set -e
    touch /tmp/$marker /run/$marker /run/dbus/$marker /etc/polkit-1/rules.d/$marker \
        /usr/share/polkit-1/rules.d/$marker
    mkdir -p $work_dir && touch $work_dir/$marker
    setsid sleep 600 </dev/null >/dev/null 2>&1 &
    readlink /proc/self/ns/pid") || fail "the sandbox failed"
[ -n "$namespace" ] || fail "the command gave no pid namespace"

for place in /tmp /run /run/dbus /etc/polkit-1/rules.d /usr/share/polkit-1/rules.d "$work_dir"; do
    [ ! -e "$place/$marker" ] || fail "$place/$marker reached the machine"
done
expect_unchanged "the machine" "$before" machine_state

# The namespace ends with its first process; give the kernel a moment to reap the rest.
processes_in_namespace() {
    local link
    for link in /proc/[0-9]*/ns/pid; do
        [ "$(readlink "$link" 2>/dev/null)" != "$namespace" ] || echo "${link%/ns/pid}"
    done
}
for _ in $(seq 50); do
    left=$(processes_in_namespace)
    [ -n "$left" ] || exit 0
    sleep 0.1
done
fail "processes outlived the sandbox: $left"

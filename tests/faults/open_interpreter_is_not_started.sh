#!/usr/bin/env bash
# A "#!" installer runs its interpreter as root. When that interpreter, or a folder on its way
# (links followed), can be changed by anyone but root, another user could put their own program
# there: root mode refuses to start the installer, names the interpreter and why, and ends with
# status 1. An interpreter in the system's folders starts as before. Each interpreter below is a
# working copy of /bin/sh, so a start that should not happen shows.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly other_user=daemon
readonly places=$e2e_dir/places
install -m 0755 "$E2E_INSTALLER" "$e2e_dir/report-installer"

# Puts a copy of /bin/sh at PATH, as root unless OWNER is given; its folders are made as root.
plant_shell() { # PATH [OWNER]
    mkdir -p "$(dirname -- "$1")"
    install -m 0755 -o "${2:-root}" /bin/sh "$1"
}
plant_tmp() { plant_shell /tmp/interp "$other_user"; }
plant_roots_in_tmp() { plant_shell /tmp/interp; }
plant_open_folder() {
    plant_shell "$places/open/interp"
    chmod 0777 "$places/open"
}
plant_open_folder_above() {
    plant_shell "$places/open/bin/interp"
    chmod 0777 "$places/open"
}
plant_group_writable() {
    plant_shell "$places/safe/interp"
    chgrp "$other_user" "$places/safe/interp"
    chmod 0775 "$places/safe/interp"
}
plant_link_into_tmp() {
    plant_shell /tmp/interp
    mkdir -p "$places/safe"
    ln -s /tmp/interp "$places/safe/interp"
}
plant_link_in_open_folder() {
    mkdir -p "$places/open"
    ln -s /bin/sh "$places/open/interp"
    chmod 0777 "$places/open"
}
plant_system() { :; }

# case | interpreter | the entry that others can change, and why ("" when it starts)
rows=(
    "tmp|/tmp/interp|/tmp is writable by other users than root"
    "roots_in_tmp|/tmp/interp|/tmp is writable by other users than root"
    "open_folder|$places/open/interp|$places/open is writable by other users than root"
    "open_folder_above|$places/open/bin/interp|$places/open is writable by other users than root"
    "group_writable|$places/safe/interp|$places/safe/interp is writable by other users than root"
    "link_into_tmp|$places/safe/interp|/tmp is writable by other users than root"
    "link_in_open_folder|$places/open/interp|$places/open is writable by other users than root"
    "system|/bin/sh|"
)
tree=$e2e_dir/tree
for row in "${rows[@]}"; do
    IFS='|' read -r name interpreter problem <<<"$row"
    note "$name"
    rm -rf "$work_dir" "${reports_dir:?}"/* "$places" /tmp/interp "$tree"
    "plant_$name"
    mkdir -p "$tree/VirdPlugin.Installer"
    printf '#!%s\nexec %s "$@"\n' "$interpreter" "$e2e_dir/report-installer" \
        >"$tree/VirdPlugin.Installer/$installer_name"
    make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ "./VirdPlugin.Installer/$installer_name"
    pack_archive "$name" "$e2e_dir/payload.tar"
    run_chain "$name" "$e2e_dir/$name" -debug
    if [ -n "$problem" ]; then
        expect_status "$name" 1
        expect_line "$name" "Interpreter refused: $interpreter: $problem"
        expect_not_started "$name"
    else
        expect_status "$name" 0
        only_report >/dev/null
    fi
done

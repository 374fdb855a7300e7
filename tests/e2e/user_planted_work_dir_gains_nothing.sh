#!/usr/bin/env bash
# A local user who plants something at /tmp/VirdPlugin.Installer before the runner runs gains
# nothing: root does not use a work directory that is not its own (a symbolic link, the user's
# directory, a plain file) and unpacks into /run/VirdPlugin.Installer instead, repairs its own so that root alone can write there (mode 0755, no
# access control list, no other user's file left inside), and a symbolic link planted inside a
# sound work directory is replaced, not followed. Nothing of the user's and nothing that a planted
# link points to changes, and nothing is written outside the work directory. A default access
# control list on /tmp that lets another user write gives that user nothing in the work
# directory that root makes.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

pack_installer runner setup
home=$e2e_dir/home      # the user's own files
system=$e2e_dir/system  # files of root's that a planted link may point to

plant_link_to_user_dir() { as_user ln -s "$home/dir" "$work_dir"; }
plant_link_to_root_dir() { as_user ln -s "$system" "$work_dir"; }
plant_dangling_link() { as_user ln -s "$system/new" "$work_dir"; }
plant_user_dir() { as_user mkdir "$work_dir"; }
plant_user_dir_with_link() {
    as_user mkdir "$work_dir"
    as_user ln -s "$system/config" "$work_dir/setup"
}
plant_user_file() { as_user sh -c "echo planted >'$work_dir'"; }
plant_world_writable_user_dir() { as_user mkdir -m 0777 "$work_dir"; }
# Root's own directories with loose modes, as an earlier careless run might leave them, or as
# runners before made them (0775, group root).
plant_world_writable_root_dir() { mkdir -m 0777 "$work_dir"; }
plant_group_writable_root_dir() {
    mkdir -m 0775 "$work_dir"
    chgrp "$e2e_group" "$work_dir"
}
plant_earlier_runners_dir_with_library() {
    mkdir -m 0775 "$work_dir"
    echo "another user's library" >"$work_dir/libgcc_s.so.1"
    chown "$other_user" "$work_dir/libgcc_s.so.1"
}
# A file whose name would forge a trace line and colour the terminal, were it printed raw.
readonly forging_name=$'x\nApp Version: forged\e[31m'
plant_earlier_runners_dir_with_forging_name() {
    mkdir -m 0775 "$work_dir"
    touch "$work_dir/$forging_name"
    chown "$other_user" "$work_dir/$forging_name"
}
# Access control lists that let another user write where the mode does not show it.
plant_acl_writer_root_dir() {
    mkdir -m 0755 "$work_dir"
    setfacl -m "u:$other_user:rwx" "$work_dir"
}
plant_default_acl_root_dir() {
    mkdir -m 0755 "$work_dir"
    setfacl -d -m "u:$other_user:rwx" "$work_dir"
}
plant_default_acl_on_tmp() { setfacl -d -m "u:$other_user:rwx" /tmp; }
plant_link_inside_root_dir() {
    mkdir -m 0755 "$work_dir"
    ln -s "$home/notes" "$work_dir/setup"
}

# what is planted | the root runner's line that says why it does not use /tmp/VirdPlugin.Installer
# ("" when it uses it, harmlessly) | a line that the run must trace besides ("" for none)
rows=(
    "link_to_user_dir|Work dir refused: $work_dir is a symbolic link"
    "link_to_root_dir|Work dir refused: $work_dir is a symbolic link"
    "dangling_link|Create dir failed: 17"
    "user_dir|Work dir refused: $work_dir is not owned by root"
    "user_dir_with_link|Work dir refused: $work_dir is not owned by root"
    "user_file|Create dir failed: 17"
    "world_writable_user_dir|Work dir refused: $work_dir is not owned by root"
    "world_writable_root_dir|"
    "group_writable_root_dir|"
    "earlier_runners_dir_with_library|"
    "earlier_runners_dir_with_forging_name||Removed file of another user: $work_dir/x\\nApp Version: forged\\033[31m"
    "link_inside_root_dir|"
)
# The rows with access control lists, where /tmp can hold them.
readonly other_user=daemon
if setfacl -m "u:$other_user:r" "$e2e_dir" 2>/dev/null && setfacl -b "$e2e_dir" &&
    probe=$(mktemp -d /tmp/acl-probe.XXXXXX) && setfacl -m "u:$other_user:r" "$probe" 2>/dev/null; then
    rows+=("acl_writer_root_dir|" "default_acl_root_dir|" "default_acl_on_tmp|")
    acl_rows=yes
else
    command -v setfacl >/dev/null || fail "setfacl is missing (Debian package acl; scripts/setup installs it)"
    note "the access control list rows are left out: /tmp cannot hold access control lists"
    acl_rows=no
fi
rm -rf "${probe:-}"

# Asserts that no one but root can write the work directory: its mode, its access control lists,
# and the other user, even as a member of the group root, trying it.
expect_root_alone_writes() { # NAME
    expect_mode "$work_dir" 755
    [ "$(stat -c %U "$work_dir")" = root ] || fail "$1: $work_dir is not root's"
    if [ "$acl_rows" = yes ]; then
        [ -z "$(getfacl --skip-base --absolute-names "$work_dir" 2>/dev/null)" ] ||
            fail "$1: $work_dir keeps an access control list:"$'\n'"$(getfacl --absolute-names "$work_dir")"
    fi
    ! setpriv --reuid "$other_user" --regid "$other_user" --groups 0 touch "$work_dir/planted" 2>/dev/null ||
        fail "$1: $other_user can write in $work_dir"
    [ -z "$(find "$work_dir" -mindepth 1 ! -user root)" ] ||
        fail "$1: another user's file is left in $work_dir"
}
for row in "${rows[@]}"; do
    IFS='|' read -r name refusal line <<<"$row"
    note "planted: $name"
    rm -rf "$work_dir" "$fallback_work_dir" "$home" "$system" "${reports_dir:?}"/*
    [ "$acl_rows" = no ] || setfacl -b /tmp
    mkdir -m 0755 "$home" "$home/dir" "$system"
    echo "the user's notes" >"$home/notes"
    echo "root's settings" >"$system/config"
    chown -R "$e2e_user:$e2e_group" "$home"
    "plant_$name"
    tmp_before=$(snapshot /tmp)
    outside_before=$(outside_work_dir)
    files_before=$(snapshot "$home" "$system")

    run_chain "$name" "${as_user_command[@]}" "$e2e_dir/runner" -debug
    expect_status "$name" 0
    [ -z "$line" ] || expect_line "$name" "$line"
    expect_line "$name" "RunRunner: User allowed elevation, starting as root"
    if [ -n "$refusal" ]; then
        expect_line "$name" "$refusal"
        expect_line "$name" "Work dir: $fallback_work_dir"
        expect_exe "$(only_report)" "$fallback_work_dir/setup"
        expect_unchanged "$name: /tmp" "$tmp_before" snapshot /tmp
    else
        expect_exe "$(only_report)" "$work_dir/setup"
        expect_unchanged "$name: what lies outside the work directory" "$outside_before" outside_work_dir
        [ -f "$work_dir/setup" ] && [ ! -L "$work_dir/setup" ] || fail "$name: the link was kept"
        expect_root_alone_writes "$name"
        expect_no_line "$name" "App Version: forged"$'\e[31m'
    fi
    expect_unchanged "$name: the files" "$files_before" snapshot "$home" "$system"
done
[ "$acl_rows" = yes ] || skip "the access control list rows were left out"

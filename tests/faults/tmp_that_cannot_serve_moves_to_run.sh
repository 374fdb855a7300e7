#!/usr/bin/env bash
# Where /tmp cannot serve, root mode unpacks into /run/VirdPlugin.Installer and the installer runs
# from there: /tmp mounted noexec (as hardened systems mount it), too small for the payload, read
# only, or /tmp/VirdPlugin.Installer made by another user first. The trace says why /tmp could not
# serve and which folder does; /tmp is left as it was, an earlier installer there included. Where
# /run cannot serve either, the run ends with status 1 and says on standard error, without
# -debug, how much room it needs and what each folder lacks; nothing of the payload is left.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly other_user=daemon
# An installer of 8 MiB: the report installer followed by random bytes.
tree=$e2e_dir/tree
mkdir -p "$tree/VirdPlugin.Installer"
cat "$E2E_INSTALLER" <(head -c 8M /dev/urandom) >"$tree/VirdPlugin.Installer/$installer_name"
chmod 0755 "$tree/VirdPlugin.Installer/$installer_name"
"$E2E_PACK" --runner "$E2E_RUNNER" --installer "$tree/VirdPlugin.Installer/$installer_name" \
    --store --keep-files --output "$e2e_dir/runner" >/dev/null || fail "pack failed"

# The payload's unpacked size, as root mode says it: mebibytes with one decimal.
needed=$("$E2E_PACK" --info "$e2e_dir/runner" | awk '/^unpacked size:/ { printf "%.1f MiB", $3 / 1048576 }')

make_noexec() { mount -n -o remount,noexec /tmp; }
make_small() { mount -n -o remount,size=2m /tmp; }
make_read_only() {
    install_earlier
    mount -n -o remount,ro /tmp
}
make_taken() { setpriv --reuid "$other_user" --regid "$other_user" --clear-groups mkdir -m 0777 "$work_dir"; }
# /run cannot serve either: a file system of 1 MiB at its folder.
make_nowhere() {
    make_noexec
    mkdir -p "$fallback_work_dir"
    mount -n -t tmpfs -o size=1m nowhere "$fallback_work_dir"
}

# what stands in the way | the line that says why /tmp cannot serve
rows=(
    "noexec|Work dir refused: $work_dir is on a file system mounted noexec, where no program can start"
    "small|Work dir refused: $work_dir has 2.0 MiB free, $needed needed"
    "read_only|Work dir refused: $work_dir is on a read-only file system"
    "taken|Work dir refused: $work_dir is not owned by root"
    "nowhere|"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name line <<<"$row"
    note "$name"
    mountpoint -q "$fallback_work_dir" && umount -n "$fallback_work_dir"
    mount -n -o remount,rw,exec,size=64m /tmp
    rm -rf "$work_dir" "$fallback_work_dir" "${reports_dir:?}"/*
    "make_$name"
    tmp_before=$(snapshot /tmp)
    run_chain "$name" "$e2e_dir/runner" -debug
    expect_unchanged "$name: /tmp" "$tmp_before" snapshot /tmp
    if [ -n "$line" ]; then
        expect_status "$name" 0
        expect_line "$name" "$line"
        expect_line "$name" "Work dir: $fallback_work_dir"
        expect_exe "$(only_report)" "$fallback_work_dir/$installer_name"
        cmp -s "$tree/VirdPlugin.Installer/$installer_name" "$fallback_work_dir/$installer_name" ||
            fail "$name: the installer in $fallback_work_dir is not whole"
    else
        expect_status "$name" 1
        expect_not_started "$name"
        [ -z "$(ls -A "$fallback_work_dir")" ] || fail "$name: left in $fallback_work_dir: $(ls -A "$fallback_work_dir")"
        # Without -debug: one line on standard error, nothing on standard output.
        run_chain "$name-quiet" "$e2e_dir/runner"
        expect_status "$name-quiet" 1
        expect_empty "$(chain_out "$name-quiet")"
        expected="VirdPlugin: no folder can take the installer ($needed needed, in a folder that allows programs to run): $work_dir is on a file system mounted noexec, where no program can start; $fallback_work_dir has 1.0 MiB free, $needed needed: make room in /tmp or /run, or ask an administrator to remove what stands in the way"
        [ "$(cat "$e2e_dir/$name-quiet.err")" = "$expected" ] ||
            fail "$name: standard error reads: $(cat "$e2e_dir/$name-quiet.err")"
    fi
done

#!/usr/bin/env bash
# On a real older userland, Debian 11 (glibc 2.31, libstdc++ level 28), a packaged runner starts:
# as root it finds level 28, unpacks the runtime library and starts its installer (one linked
# statically, which runs there too); as an ordinary user it gets as far as its relaunch, which it
# refuses, since that system has no pkexec in /usr/bin or /bin (and PATH is never searched). Everything runs in the Debian 11 tree through chroot, in the
# sandbox's mount namespace, with the tree itself read-only and a tmpfs on its /tmp and /run.
#
# The tree is made once with `mmdebstrap --variant=minbase bullseye` and kept outside the source
# tree, in PORTABLE_BULLSEYE_CACHE (default /var/tmp/virdplugin-runner-bullseye); delete it to
# make it anew. It comes from PORTABLE_BULLSEYE_MIRROR (default http://deb.debian.org/debian);
# when that mirror cannot serve bullseye, the test is skipped (status 77).
source "$(dirname -- "$0")/../e2e/lib.sh"
require_runner_inputs
for input in PORTABLE_STATIC_INSTALLER PORTABLE_RUNTIME; do
    [ -f "${!input:-}" ] || fail "$input is not set or missing; build first"
done

readonly cache=${PORTABLE_BULLSEYE_CACHE:-/var/tmp/virdplugin-runner-bullseye}
readonly mirror=${PORTABLE_BULLSEYE_MIRROR:-http://deb.debian.org/debian}
readonly tree=$cache/root
readonly root=/run/bullseye
readonly bullseye_level=28
readonly bullseye_path=/usr/sbin:/usr/bin:/sbin:/bin

make_tree() {
    command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing; scripts/setup installs it"
    /usr/lib/apt/apt-helper download-file "$mirror/dists/bullseye/InRelease" \
        "$e2e_dir/InRelease" >"$e2e_dir/mirror.log" 2>&1 ||
        skip "the mirror $mirror cannot serve bullseye (PORTABLE_BULLSEYE_MIRROR names another):"$'\n'"$(grep "^E:" "$e2e_dir/mirror.log")"
    note "making the bullseye tree $tree from $mirror"
    rm -rf "$tree.partial"
    mmdebstrap --variant=minbase --mode=root bullseye "$tree.partial" "$mirror" \
        >"$e2e_dir/mmdebstrap.log" 2>&1 ||
        fail "mmdebstrap failed:"$'\n'"$(tail -n 20 "$e2e_dir/mmdebstrap.log")"
    mv "$tree.partial" "$tree"
}

mkdir -p "$cache"
exec {lock}>"$cache/lock"
flock "$lock"
[ -d "$tree" ] || make_tree
exec {lock}>&-

mkdir -p "$root"
mount -n --bind "$tree" "$root"
mount -n -o remount,bind,ro "$root"
mount -n -t tmpfs -o mode=1777,nosuid,nodev bullseye-tmp "$root/tmp"
mount -n -t tmpfs -o mode=0755,nosuid,nodev bullseye-run "$root/run"
mkdir "$root$e2e_dir"
mount -n --bind "$e2e_dir" "$root$e2e_dir"
mount -n -t proc proc "$root/proc"
mount -n --bind /dev "$root/dev"
# The prefix that runs a command of the tree, in the tree, with a clean environment.
in_tree=(chroot "$root" /usr/bin/env -i PATH="$bullseye_path")

E2E_INSTALLER=$PORTABLE_STATIC_INSTALLER pack_installer runner setup "$PORTABLE_RUNTIME"
# The default form: the decoder and the digest run on the older system too.
"$E2E_PACK" --info "$e2e_dir/runner" | grep -qx "form: compressed" || fail "the payload is not compressed"

note "as root"
run_chain root "${in_tree[@]}" "$e2e_dir/runner" -debug 'an argument'
expect_status root 0
expect_line root "Version libstdc++: $bullseye_level"
cmp -s "$PORTABLE_RUNTIME" "$root$work_dir/libstdc++.so.6" || fail "the runtime library was not unpacked whole"
report=$(only_report)
expect_exe "$report" "$work_dir/setup"
expect_argv "$report" setup -debug 'an argument'
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids: $(report_ids "$report")"

note "as an ordinary user"
rm -rf "${root:?}$work_dir" "${reports_dir:?}"/*
run_chain user "${in_tree[@]}" setpriv --reuid "$e2e_user" --regid "$e2e_group" --clear-groups \
    "$e2e_dir/runner" -debug
expect_status user 0
expect_line user "Current user: $e2e_user"
expect_line user "Relaunch refused: no pkexec in the system folders"
[ ! -e "$root$work_dir" ] || fail "user mode made $work_dir"
expect_not_started user

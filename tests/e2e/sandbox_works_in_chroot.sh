#!/usr/bin/env bash
# In a chroot whose root is a plain folder, not a mount point, where unshare cannot make the new
# mounts private, the sandbox still works: pkexec runs for nobody, its command can make namespaces
# of its own, and nothing it mounts reaches the namespace around it. Without /proc in the chroot
# it cannot, and it says why and what to do.
source "$(dirname -- "$0")/lib.sh"
require_sandbox

# The chroot: the machine's system folders, read-only, in a folder of this sandbox's /run.
root=$e2e_dir/chroot
mkdir -p "$root"/{dev,proc,tmp,run,root}
chmod 1777 "$root/tmp"
for folder in /usr /etc /var /bin /sbin /lib /lib32 /lib64 /libx32; do
    if [ -L "$folder" ]; then
        cp -P "$folder" "$root$folder"
    elif [ -d "$folder" ]; then
        mkdir "$root$folder"
        mount -n --rbind "$folder" "$root$folder"
        mount -n -o remount,bind,ro "$root$folder"
    fi
done
mount -n --rbind /dev "$root/dev"
cp "$(dirname -- "$0")/../sandbox/run" "$root/sandbox-run"
mountpoint -q "$root" && fail "the chroot's root is a mount point"

status=0
message=$(chroot "$root" /sandbox-run -- true 2>&1) || status=$?
[ $status -eq 77 ] || fail "without /proc: status $status, expected 77: $message"
grep -qF 'unshare: cannot change root filesystem propagation: Invalid argument' <<<"$message" ||
    fail "without /proc the message does not show unshare's error: $message"
grep -qF 'mount --bind DIR DIR' <<<"$message" || fail "without /proc the message says not what to do: $message"

mount -n -t proc proc "$root/proc"
# As on a machine whose mounts are shared: a mount that the inner sandbox failed to keep private
# would show up here.
mount -n --make-rshared /run
mounts_before=$(cat /proc/self/mountinfo)
# shellcheck disable=SC2016 # expanded by the inner shell
seen=$(chroot "$root" sh -c 'cd /usr && /sandbox-run -- bash -c "
    touch /tmp/inner
    setpriv --reuid nobody --regid nogroup --clear-groups pkexec --user root /usr/bin/id -u </dev/null
    pwd
    unshare --mount --propagation private true && echo own namespace"' 2>&1) ||
    fail "in the chroot the sandbox failed: $seen"
# The command runs in the caller's folder, and can make a mount namespace (or a sandbox) of its
# own, as it can elsewhere.
[ "$seen" = $'0\n/usr\nown namespace' ] || fail "in the chroot the sandbox's command said: $seen"
[ ! -e "$root/tmp/inner" ] || fail "the sandbox's /tmp was the chroot's own"
expect_unchanged "the mount table around the chroot" "$mounts_before" cat /proc/self/mountinfo

#!/usr/bin/env bash
# The authentication modes give root and the administrator known passwords in the sandbox only:
# inside, the account files say so; the machine's own files never see the administrator, the
# hashes or what the command writes to them.
source "$(dirname -- "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root"
sandbox=$auth_dir/../sandbox/run

# The machine's files are compared by what the sandbox would put there, not whole: packages
# installed meanwhile may add accounts of their own.
marker="sandbox-marker-$$:x:1:1::/:/bin/false"
for mode in --auth --auth-sudo; do
    # shellcheck disable=SC2016 # expanded inside the sandbox
    inside=$("$sandbox" "$mode" -- bash -c '
        set -e
        getent shadow root | cut -d: -f2
        getent shadow "$SANDBOX_ADMIN_USER" | cut -d: -f2
        id -nG "$SANDBOX_ADMIN_USER"
        echo "$SANDBOX_ADMIN_USER $SANDBOX_ROOT_PASSWORD $SANDBOX_ADMIN_PASSWORD"
        for file in passwd group shadow gshadow; do echo "$0" >>/etc/$file; done' "$marker") ||
        fail "the sandbox failed ($mode)"
    { read -r root_hash; read -r admin_hash; read -r admin_groups
      read -r admin_user root_password admin_password; } <<<"$inside"
    [ "$(openssl passwd -6 -salt "$(cut -d'$' -f3 <<<"$root_hash")" "$root_password")" = "$root_hash" ] ||
        fail "$mode: root's hash '$root_hash' is not that of '$root_password'"
    [ "$(openssl passwd -6 -salt "$(cut -d'$' -f3 <<<"$admin_hash")" "$admin_password")" = "$admin_hash" ] ||
        fail "$mode: the administrator's hash is not that of '$admin_password'"
    [[ " $admin_groups " == *" sudo "* ]] || fail "$mode: the administrator is in '$admin_groups', not sudo"

    for file in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do
        ! grep -qF -e "$marker" -e "$admin_user" -e "$root_hash" "$file" ||
            fail "$mode: the sandbox's accounts reached the machine's $file"
    done
done

#!/usr/bin/env bash
# The authentication modes give root and the administrator known passwords in the sandbox only:
# inside, the account files say so; the machine's own are unchanged, during and after.
source "$(dirname -- "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || { note "needs root"; exit 77; }
sandbox=$auth_dir/../sandbox/run

accounts=(/etc/passwd /etc/group /etc/shadow /etc/gshadow)
before=$(snapshot "${accounts[@]}")
for mode in --auth --auth-sudo; do
    # shellcheck disable=SC2016 # expanded inside the sandbox
    inside=$("$sandbox" "$mode" -- bash -c '
        set -e
        getent shadow root | cut -d: -f2
        getent shadow "$SANDBOX_ADMIN_USER" | cut -d: -f2
        id -nG "$SANDBOX_ADMIN_USER"
        echo "$SANDBOX_ROOT_PASSWORD $SANDBOX_ADMIN_PASSWORD"
        echo "$0" >>/etc/passwd' "$before") || fail "the sandbox failed ($mode)"
    { read -r root_hash; read -r admin_hash; read -r admin_groups; read -r root_password admin_password; } <<<"$inside"
    [ "$(openssl passwd -6 -salt "$(cut -d'$' -f3 <<<"$root_hash")" "$root_password")" = "$root_hash" ] ||
        fail "$mode: root's hash '$root_hash' is not that of '$root_password'"
    [ "$(openssl passwd -6 -salt "$(cut -d'$' -f3 <<<"$admin_hash")" "$admin_password")" = "$admin_hash" ] ||
        fail "$mode: the administrator's hash is not that of '$admin_password'"
    [[ " $admin_groups " == *" sudo "* ]] || fail "$mode: the administrator is in '$admin_groups', not sudo"
    expect_unchanged "the machine's account files ($mode)" "$before" snapshot "${accounts[@]}"
done

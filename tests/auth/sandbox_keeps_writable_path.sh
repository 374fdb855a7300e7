#!/usr/bin/env bash
# --keep-writable shows a folder of the hidden /tmp at its place, writable, where the screenshots
# of the dialog tests go when the build tree lies under /tmp; --keep beside it stays read-only.
# --session is refused without an authentication mode.
source "$(dirname -- "$0")/lib.sh"
require_sandbox
sandbox=$auth_dir/../sandbox/run

# This sandbox's /tmp stands for the machine's of an inner sandbox.
mkdir -p /tmp/build/shots /tmp/build/kept
# shellcheck disable=SC2016 # expanded by the inner shell
seen=$("$sandbox" --keep /tmp/build/kept --keep-writable /tmp/build/shots -- bash -c '
    echo saved >/tmp/build/shots/picture && echo "shots writable"
    touch /tmp/build/kept/new 2>/dev/null && echo "kept writable"
    true') || fail "the inner sandbox failed"
[ "$seen" = "shots writable" ] || fail "the inner sandbox saw: $seen"
[ "$(cat /tmp/build/shots/picture 2>&1)" = saved ] || fail "the write did not reach the kept folder"

status=0
message=$("$sandbox" --session "$auth_dir/lib.sh" -- true 2>&1) || status=$?
if [ $status -ne 2 ] || [ "$message" != "sandbox: --session needs --auth or --auth-sudo" ]; then
    fail "--session without --auth: status $status: $message"
fi

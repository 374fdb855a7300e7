#!/usr/bin/env bash
# --keep shows a folder or file of the hidden /tmp or /run at its place, read-only, and nothing
# else of them; a tree that lies there stays usable by the command.
source "$(dirname -- "$0")/lib.sh"
require_sandbox

# This sandbox's /tmp and /run stand for the machine's of an inner sandbox.
mkdir -p /tmp/tree/kept /tmp/tree/hidden "$e2e_dir/kept"
echo folder >/tmp/tree/kept/file
echo file >"$e2e_dir/kept/file"
touch /tmp/hidden "$e2e_dir/hidden"

# shellcheck disable=SC2016 # expanded by the inner shell
seen=$("$(dirname -- "$0")/../sandbox/run" --keep /tmp/tree/kept --keep "$e2e_dir/kept/file" -- bash -c '
    cat /tmp/tree/kept/file "$0/kept/file"
    find /tmp "$0" | sort
    touch /tmp/tree/kept/new 2>/dev/null && echo "folder writable"
    echo changed 2>/dev/null >"$0/kept/file" && echo "file writable"
    true' "$e2e_dir") || fail "the inner sandbox failed"
expected="folder
file
$e2e_dir
$e2e_dir/kept
$e2e_dir/kept/file
/tmp
/tmp/tree
/tmp/tree/kept
/tmp/tree/kept/file"
[ "$seen" = "$expected" ] || fail "the inner sandbox saw:"$'\n'"$seen"
[ "$(cat "$e2e_dir/kept/file")" = file ] || fail "the kept file changed"

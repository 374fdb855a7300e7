#!/usr/bin/env bash
# On a system without any libstdc++.so.6, root mode of a packaged runner still unpacks and starts
# its installer (here one linked statically). Every libstdc++.so.6 that the dynamic loader could
# find is hidden behind an empty file, in the sandbox's own mount namespace only.
source "$(dirname -- "$0")/../e2e/lib.sh"
require_runner_inputs
[ -f "${PORTABLE_STATIC_INSTALLER:-}" ] || fail "PORTABLE_STATIC_INSTALLER is not set or missing; build first"

E2E_INSTALLER=$PORTABLE_STATIC_INSTALLER pack_installer runner setup
# The default form: the decoder and the digest run on the older system too.
"$E2E_PACK" --info "$e2e_dir/runner" | grep -qx "form: compressed" || fail "the payload is not compressed"

: >"$e2e_dir/empty"
libraries=$(/sbin/ldconfig -p | awk '$1 == "libstdc++.so.6" { print $NF }')
[ -n "$libraries" ] || fail "the loader's cache lists no libstdc++.so.6 to hide"
for library in $libraries; do
    mount -n --bind "$e2e_dir/empty" "$(readlink -f -- "$library")"
done
# The hiding holds: a program that needs the library no longer starts.
status=0
"$E2E_INSTALLER" 2>"$e2e_dir/dynamic.err" || status=$?
[ $status -eq 127 ] || fail "a program linked to libstdc++ ended with $status, expected 127"
grep -qF libstdc++.so.6 "$e2e_dir/dynamic.err" || fail "unexpected loader error: $(cat "$e2e_dir/dynamic.err")"

run_chain root "$e2e_dir/runner" -debug 'an argument'
expect_status root 0
report=$(only_report)
expect_exe "$report" "$work_dir/setup"
expect_argv "$report" setup -debug 'an argument'
[ "$(report_ids "$report")" = "0 0 0 0" ] || fail "installer ids: $(report_ids "$report")"

#!/usr/bin/env bash
# A "#!" installer is started from the descriptor of its file, so its $0 is /dev/fd/N; as the
# running guide says, `readlink -f "$0"` names its file and so its folder, wherever the runner
# unpacked it: /tmp/VirdPlugin.Installer, or /run/VirdPlugin.Installer when /tmp is mounted noexec.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly found=$e2e_dir/found
# shellcheck disable=SC2016 # expanded by the installer
printf '#!/bin/sh\ndirname "$(readlink -f "$0")" >%s\n' "$found" >"$e2e_dir/finder"
chmod 0755 "$e2e_dir/finder"
"$E2E_PACK" --runner "$E2E_RUNNER" --installer "$e2e_dir/finder" --installer-name setup \
    --output "$e2e_dir/runner" >/dev/null || fail "pack failed"

# how /tmp is mounted | the folder the installer finds
for row in "exec|$work_dir" "noexec|$fallback_work_dir"; do
    IFS='|' read -r tmp folder <<<"$row"
    note "/tmp $tmp"
    rm -f "$found"
    mount -n -o "remount,$tmp" /tmp
    run_chain "$tmp" "$e2e_dir/runner"
    expect_status "$tmp" 0
    [ "$(cat "$found")" = "$folder" ] || fail "$tmp: the installer found its folder at '$(cat "$found")'"
done

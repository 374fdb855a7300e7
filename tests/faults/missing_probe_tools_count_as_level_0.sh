#!/usr/bin/env bash
# The runtime library probe runs `whereis`, `stat`, `head`, `sed` and `cut` through /bin/sh, which
# popen starts by its absolute path. When a tool of the pipeline cannot be found in PATH, the
# probe reads nothing and takes the system's level as 0: root mode unpacks the packaged runtime
# library beside the installer and starts the installer (status 0). A missing `sh` in PATH changes
# nothing.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

runtime_stand_in "$e2e_dir/runtime" 100000
pack_installer runner "$installer_name" "$e2e_dir/runtime"
# A whereis that reports a system library at level 30, at which the runtime is not unpacked.
stub_path=$(level_stub_path 30)
stub_whereis=${stub_path%%:*}/whereis

# Prints a folder that holds the named tools and nothing else (whereis is the stand-in).
tools_path() { # NAME TOOL...
    local dir=$e2e_dir/tools-$1 tool
    shift
    mkdir -p "$dir"
    for tool in "$@"; do
        if [ "$tool" = whereis ]; then
            ln -sfn "$stub_whereis" "$dir/whereis"
        else
            ln -sfn "$(command -v "$tool")" "$dir/$tool"
        fi
    done
    echo "$dir"
}

# what is missing | PATH | the level root mode finds
rows=(
    "whereis|$(tools_path no-whereis head stat sed cut)|0"
    "stat|$(tools_path no-stat whereis head sed cut)|0"
    "sh|$(tools_path no-sh whereis head stat sed cut)|30"
    "every tool (PATH is empty)||0"
)
for row in "${rows[@]}"; do
    IFS='|' read -r missing path level <<<"$row"
    note "missing: $missing"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    run_chain probe env PATH="$path" "$e2e_dir/runner" -debug
    expect_status probe 0
    expect_line probe "Version libstdc++: $level"
    expect_argv "$(only_report)" "$installer_name" -debug
    if [ "$level" -lt 30 ]; then
        cmp -s "$e2e_dir/runtime" "$work_dir/libstdc++.so.6" || fail "$missing: runtime not unpacked whole"
    else
        [ ! -e "$work_dir/libstdc++.so.6" ] || fail "$missing: runtime unpacked"
    fi
done

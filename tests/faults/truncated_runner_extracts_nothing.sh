#!/usr/bin/env bash
# A packaged runner whose file was cut short unpacks nothing and starts nothing. Cut anywhere
# after the part that the kernel loads (the payload and the section table lie after it), the
# runner finds no whole payload: "Resources failed to initialise!" and status 1. Cut inside the
# loaded part, none of the runner's code can run: the kernel refuses the file or the program
# dies before its first step. Either way the earlier installer is left as it was.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)
pack_installer runner "$installer_name"
runner=$e2e_dir/runner
read -r offset size < <(payload_section "$runner")
file_size=$(stat -c %s "$runner")
loaded_end=0
while read -r type file_offset _ _ file_bytes _; do
    [ "$type" = LOAD ] || continue
    end=$((file_offset + file_bytes))
    [ $end -le $loaded_end ] || loaded_end=$end
done < <(readelf -lW "$runner")
((loaded_end > 0 && loaded_end < offset)) || fail "unexpected layout of $runner"

refused="Resources failed to initialise!"
# where the file ends | length | "refused": status 1 and the line; "not run": no output and the
# status of a program that could not start (126 or more)
rows=(
    "inside the section table|$((file_size - 32))|refused"
    "right after the payload|$((offset + size))|refused"
    "inside the installer's data|$((offset + 1024 + 1000))|refused"
    "inside the installer's header|$((offset + 512 + 100))|refused"
    "at the payload's start|$offset|refused"
    "between the loaded part and the payload|$(((loaded_end + offset) / 2))|refused"
    "inside the loaded part|$((loaded_end / 2))|not run"
    "inside the ELF header|32|not run"
)
for row in "${rows[@]}"; do
    IFS='|' read -r where length outcome <<<"$row"
    note "cut $where, at $length bytes"
    cp "$runner" "$e2e_dir/cut"
    truncate -s "$length" "$e2e_dir/cut"

    run_chain cut "$e2e_dir/cut" -debug
    if [ "$outcome" = refused ]; then
        expect_status cut 1
        expect_line cut "$refused"
    else
        [ "$(chain_status cut)" -ge 126 ] || fail "$where: status $(chain_status cut)"
        expect_empty "$(chain_out cut)"
    fi
    expect_nothing_unpacked_or_started "$where" "$before"
done

#!/usr/bin/env bash
# In a plain payload, which has no digest, a changed byte anywhere in a header block, or in its
# end-of-archive block, no longer matches the header's checksum: the reader refuses the whole
# payload, root mode traces where the archive is damaged, then "Resources failed to
# initialise!", and ends with status 1 before unpacking anything; the earlier installer is left
# as it was. (A digested payload is refused for its digest first: changed_payload_is_refused.sh.)
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)
"$E2E_PACK" --plain --runner "$E2E_RUNNER" --installer "$E2E_INSTALLER" \
    --installer-name "$installer_name" --output "$e2e_dir/runner" >/dev/null || fail "pack failed"
read -r offset _ < <(payload_section "$e2e_dir/runner")
# The payload: the directory's header, the installer's header, its data, the end blocks.
installer_header=$((offset + 512))
end_block=$((offset + 1024 + ($(stat -c %s "$E2E_INSTALLER") + 511) / 512 * 512))

# changed byte | its offset in the runner file | the damage traced: its offset in the archive
rows=(
    "a letter of the directory's name|$((offset + 2))|0"
    "a letter of the installer's name|$((installer_header + 23))|512"
    "a digit of the installer's size|$((installer_header + 124 + 6))|512"
    "the installer's type flag|$((installer_header + 156))|512"
    "a digit of the installer's checksum|$((installer_header + 148 + 3))|512"
    "an unused byte of the installer's header|$((installer_header + 500))|512"
    "a byte of the end-of-archive block|$((end_block + 100))|$((end_block - offset))"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what at damaged_at <<<"$row"
    note "changed: $what"
    cp "$e2e_dir/runner" "$e2e_dir/changed"
    change_byte "$e2e_dir/changed" "$at"

    run_chain changed "$e2e_dir/changed" -debug
    expect_status changed 1
    damage="Damaged archive at $damaged_at: header checksum"
    expect_line changed "$damage"
    [ "$(grep -xF -A1 -- "$damage" "$(chain_out changed)" | tail -n 1)" = \
        "Resources failed to initialise!" ] ||
        fail "$what: the damage is not traced right before the failure:"$'\n'"$(cat "$(chain_out changed)")"
    expect_nothing_unpacked_or_started "$what" "$before"
done

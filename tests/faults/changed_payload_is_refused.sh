#!/usr/bin/env bash
# A packaged runner whose payload changed after packing (a bad download, a bad disk) writes no
# member file and starts nothing. Root mode checks the digest of every stored byte before it
# writes anything, and decompresses the members into temporary files that take their names only
# once the zstd frame has ended with a good checksum and its full size, so damage that slips past
# the digest (a frame changed and its digest written anew) is still refused: status 1, a line
# "Damaged payload: WHAT" right before "Resources failed to initialise!", the earlier installer
# left as it was and no temporary file left behind.
#
# The plain form, a bare tar archive attached without a digest section (as objcopy attaches it),
# is read as it always was: tar keeps no checksum of a member's data, so a changed data byte is
# unpacked and started as if it were whole, and bytes that the archive does not use (the padding
# after a member's data, the blocks after the end-of-archive block) are never read. The last
# table shows it.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

install_earlier
before=$(work_dir_state)

# The default form (compressed) and the stored form, with the report installer.
pack_installer compressed "$installer_name"
"$E2E_PACK" --store --runner "$E2E_RUNNER" --installer "$E2E_INSTALLER" \
    --installer-name "$installer_name" --output "$e2e_dir/stored" >/dev/null || fail "pack failed"
read -r offset size < <(payload_section "$e2e_dir/compressed")
read -r digest_offset _ < <(named_section "$e2e_dir/compressed" .blobres.digest)
read -r stored_offset _ < <(named_section "$e2e_dir/stored" .blobres)

# The damages, each a command run on a copy of the runner at $1.
flip() { change_byte "$1" "$2"; }
# Writes the digest of the stored bytes as they now are into the digest section, as if the change
# had been made before packing.
write_digest_anew() { # FILE
    objcopy --dump-section ".blobres=$e2e_dir/stored-bytes" -- "$1" "$e2e_dir/scratch"
    local hex escapes="" i
    hex=$(xxhsum -H2 <"$e2e_dir/stored-bytes" | cut -c 1-32)
    for ((i = 0; i < 32; i += 2)); do escapes+="\\x${hex:i:2}"; done
    # shellcheck disable=SC2059 # the format is the digest's bytes
    printf "$escapes" | dd of="$1" bs=1 seek=$((digest_offset + 32)) conv=notrunc status=none
}
flip_and_write_digest() { # FILE OFFSET
    change_byte "$1" "$2"
    write_digest_anew "$1"
}
cut_section() { # FILE
    head -c $((size - 1000)) <(tail -c +$((offset + 1)) -- "$1") >"$e2e_dir/cut-bytes"
    objcopy --update-section ".blobres=$e2e_dir/cut-bytes" -- "$1" || fail "objcopy failed"
}

# runner | damage: command and arguments after the file | the damage traced, an extended regular
# expression after "Damaged payload: "
rows=(
    "compressed|flip $offset|digest mismatch"
    "compressed|flip $((offset + size / 2))|digest mismatch"
    "compressed|flip $((offset + size - 1))|digest mismatch"
    "compressed|flip $((digest_offset + 32 + 7))|digest mismatch"
    "compressed|cut_section|stored size differs"
    "compressed|flip_and_write_digest $((offset + size / 2))|zstd: .+"
    "compressed|flip_and_write_digest $((offset + size - 2))|zstd: Restored data doesn't match checksum"
    "stored|flip $((stored_offset + 1024 + 100))|digest mismatch"
)
for row in "${rows[@]}"; do
    IFS='|' read -r runner damage expected <<<"$row"
    note "$runner: $damage"
    cp "$e2e_dir/$runner" "$e2e_dir/changed"
    read -r -a command <<<"$damage"
    "${command[0]}" "$e2e_dir/changed" "${command[@]:1}"

    run_chain changed "$e2e_dir/changed" -debug
    expect_status changed 1
    out=$(chain_out changed)
    line=$(grep -m 1 '^Damaged payload: ' "$out") || fail "$damage: no damage traced:"$'\n'"$(cat "$out")"
    [[ $line =~ ^Damaged\ payload:\ $expected$ ]] || fail "$damage: traced '$line'"
    [ "$(grep -xF -A1 -- "$line" "$out" | tail -n 1)" = "Resources failed to initialise!" ] ||
        fail "$damage: the damage is not traced right before the failure:"$'\n'"$(cat "$out")"
    expect_nothing_unpacked_or_started "$damage" "$before"
done

# The plain form. The installer: the report installer, which still runs with bytes added at its
# end, plus at least 1000 bytes, as many as make its data end 100 bytes into a block, so that
# padding follows it whatever the report installer's own size (which changes with the build's
# folder).
tree=$e2e_dir/tree
original=$tree/VirdPlugin.Installer/$installer_name
mkdir -p "$tree/VirdPlugin.Installer"
report_size=$(stat -c %s "$E2E_INSTALLER")
added=$((1000 + (612 - (report_size + 1000) % 512) % 512))
cat "$E2E_INSTALLER" <(head -c "$added" /dev/zero | tr '\0' x) >"$original"
make_tar "$e2e_dir/payload.tar" "$tree" ./VirdPlugin.Installer/ "./VirdPlugin.Installer/$installer_name"
pack_archive runner "$e2e_dir/payload.tar"
read -r offset _ < <(payload_section "$e2e_dir/runner")
data=$((offset + 1024))
installer_size=$(stat -c %s "$original")
end_block=$((data + (installer_size + 511) / 512 * 512))
changed_at=$((installer_size - 500))

# changed byte | its offset in the runner file | unpacked installer: "changed" or "whole"
rows=(
    "a byte of the installer's added data|$((data + changed_at))|changed"
    "the installer's padding|$((data + installer_size + 10))|whole"
    "a byte after the end-of-archive block|$((end_block + 512 + 100))|whole"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what at unpacked <<<"$row"
    note "plain, changed: $what"
    rm -rf "$work_dir" "${reports_dir:?}"/*
    cp "$e2e_dir/runner" "$e2e_dir/changed"
    change_byte "$e2e_dir/changed" "$at"
    cp "$original" "$e2e_dir/expected"
    [ "$unpacked" = whole ] || change_byte "$e2e_dir/expected" "$changed_at"

    run_chain changed "$e2e_dir/changed" -debug
    expect_status changed 0
    expect_argv "$(only_report)" "$installer_name" -debug
    cmp -s "$e2e_dir/expected" "$work_dir/$installer_name" ||
        fail "$what: the unpacked installer is not the $unpacked one"
    [ "$unpacked" = whole ] || ! cmp -s "$original" "$work_dir/$installer_name" ||
        fail "$what: the change did not reach the unpacked installer"
done

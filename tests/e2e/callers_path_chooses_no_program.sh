#!/usr/bin/env bash
# Another local user's programs named pkexec and env, in a folder that the caller's PATH searches
# before the system's (through ".", an empty entry, or by naming the folder), never run: the
# runner starts /usr/bin/pkexec and /usr/bin/env by their absolute paths, and its trace shows
# them. The planted env would run as root, the planted pkexec as the caller; each notes that it
# ran and then starts the real program, so that nothing else would look wrong.
source "$(dirname -- "$0")/lib.sh"
require_runner_inputs

readonly other_user=daemon
readonly planted=/tmp/planted
readonly ran=$e2e_dir/ran

pack_installer runner setup
mkdir -m 1777 "$ran"
setpriv --reuid "$other_user" --regid "$other_user" --clear-groups mkdir -m 0755 "$planted"
for program in pkexec env; do
    printf '#!/bin/sh\nid -u >%s/%s\nexec /usr/bin/%s "$@"\n' "$ran" "$program" "$program" |
        setpriv --reuid "$other_user" --regid "$other_user" --clear-groups \
            sh -c "cat >'$planted/$program' && chmod 0755 '$planted/$program'"
done

# name | the caller's working directory | the caller's PATH
rows=(
    "dot_first|$planted|.:/usr/bin:/bin"
    "empty_entry|$planted|:/usr/bin:/bin"
    "other_users_folder_first|/|$planted:/usr/bin:/bin"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name dir path <<<"$row"
    note "$name"
    rm -rf "$work_dir" "${reports_dir:?}"/* "${ran:?}"/*
    (cd "$dir" && run_chain "$name" "${as_user_command[@]}" PATH="$path" "$e2e_dir/runner" -debug)
    expect_status "$name" 0
    for program in pkexec env; do
        [ ! -e "$ran/$program" ] || fail "$name: $other_user's $program ran as uid $(cat "$ran/$program")"
    done
    grep -qF "Re run runner: cmd: /usr/bin/pkexec --user root /usr/bin/env DISPLAY=" "$(chain_out "$name")" ||
        fail "$name: the traced command:"$'\n'"$(grep 'Re run runner' "$(chain_out "$name")")"
    expect_line "$name" "RunRunner: User allowed elevation, starting as root"
    report=$(only_report)
    [ "$(report_ids "$report")" = "0 0 0 0" ] || fail "$name: installer ids: $(report_ids "$report")"
done

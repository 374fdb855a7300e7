#!/usr/bin/env bash
# Every local variable of the shared shell helpers (the lib.sh of tests/support, tests/e2e,
# tests/faults and tests/auth) begins with "_", so that none can meet a test's own variable (see
# tests/support/lib.sh). Usage: helper_locals_test.sh SOURCE_DIR
source "$(dirname -- "$0")/support/lib.sh"
cd -- "$1"

# The names that each `local` line of FILE declares, as "FILE:LINE: NAME": quoted text and
# parenthesised values are taken out first, then each word's value after "=".
declared_locals() { # FILE
    grep -nE '^[[:space:]]*local[[:space:]]' -- "$1" |
        sed -E -e "s/\"[^\"]*\"//g" -e "s/'[^']*'//g" -e 's/\([^)]*\)//g' |
        while IFS= read -r line; do
            local _where=${line%%:*} _word _words
            read -ra _words <<<"${line#*local}"
            for _word in "${_words[@]}"; do
                [[ $_word == -* ]] || echo "$1:$_where: ${_word%%=*}"
            done
        done
}

wrong=()
for library in tests/support/lib.sh tests/e2e/lib.sh tests/faults/lib.sh tests/auth/lib.sh; do
    [ -f "$library" ] || fail "no $library"
    while IFS= read -r declared; do
        [[ ${declared##* } == _* ]] || wrong+=("$declared")
    done < <(declared_locals "$library")
done
[ ${#wrong[@]} -eq 0 ] ||
    fail "helper locals without the \"_\" prefix:"$'\n'"$(printf '%s\n' "${wrong[@]}")"

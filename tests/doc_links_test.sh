#!/usr/bin/env bash
# Every relative link of the project's Markdown documents leads to a file that exists and, when it
# names a section (#anchor), to a heading of that file, by the anchors that GitHub gives headings.
# Usage: doc_links_test.sh SOURCE_DIR
source "$(dirname -- "$0")/support/lib.sh"
cd -- "$1"

# The anchors of FILE's headings, one a line: lower case, without punctuation, blanks as "-".
anchors() { # file
    sed -n 's/^#\{1,6\} \(.*\)$/\1/p' -- "$1" | tr '[:upper:]' '[:lower:]' |
        sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

broken=()
for document in README.md CONTRIBUTING.md docs/*.md bench/README.md fuzz/README.md; do
    folder=$(dirname -- "$document")
    while IFS= read -r link; do
        target=${link%%#*} anchor=
        [[ $link != *'#'* ]] || anchor=${link#*#}
        file=$document
        [ -z "$target" ] || file=$folder/$target
        if [ ! -e "$file" ]; then
            broken+=("$document: $link: no file $file")
        elif [ -n "$anchor" ] && ! anchors "$file" | grep -qxF -- "$anchor"; then
            broken+=("$document: $link: no heading with the anchor #$anchor in $file")
        fi
    done < <(grep -oE '\]\([^)]+\)' -- "$document" | sed 's/^](\(.*\))$/\1/' | grep -vE '^[a-z]+:')
done
[ ${#broken[@]} -eq 0 ] || fail "broken links:"$'\n'"$(printf '%s\n' "${broken[@]}")"

#!/usr/bin/env bash
# links_resolve.sh SOURCE: every relative link in README.md, CHANGELOG.md and
# docs/*.md must name a file of the tree, and a link with a #fragment a
# heading of that file (as the fragment a Markdown renderer makes of it:
# lower case, punctuation dropped, spaces as dashes). Prints each broken
# link with the document and line it is on.
set -euo pipefail
cd "$1"

# The fragments of FILE's headings, one a line.
fragments_of() {
  sed -n 's/^#\{1,6\} \{1,\}//p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

broken=0
for document in README.md CHANGELOG.md docs/*.md; do
  [[ -f $document ]] || continue
  base=$(dirname "$document")
  while IFS=: read -r line link; do
    link=${link#](}
    link=${link%)}
    [[ $link == *://* || $link == mailto:* ]] && continue
    path=${link%%#*}
    fragment=
    [[ $link == *#* ]] && fragment=${link#*#}
    target=$document
    [[ -n $path ]] && target=$base/$path
    if [[ ! -e $target ]]; then
      echo "$document:$line: $link names no file ($target)"
      broken=$((broken + 1))
    elif [[ -n $fragment && -f $target ]] && ! fragments_of "$target" | grep -qxF -- "$fragment"; then
      echo "$document:$line: $link names no heading of $target"
      broken=$((broken + 1))
    fi
  done < <(grep -noE '\]\([^) ]+\)' "$document" || true)
done
if ((broken)); then
  echo "FAILED: $broken broken links" >&2
  exit 1
fi
echo "every link resolves"

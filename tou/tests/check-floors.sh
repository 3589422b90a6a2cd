#!/usr/bin/env bash
# The tunnel library is built in floors, from the bottom:
#   ptcp -> channel -> p2psdk -> linkthrough -> proxy
# A file may include headers of its own floor and of those below it, never of
# one above: the lower floors must build and be tested without the upper ones.
# Checks every source and header under src/<floor>/ and include/korvel/tou/<floor>/.
# Usage: check-floors.sh <tou folder>
set -euo pipefail

tou="${1:?usage: check-floors.sh <tou folder>}"
floors="ptcp channel p2psdk linkthrough proxy"

files=()
for own in $floors; do
  for dir in "$tou/src/$own" "$tou/include/korvel/tou/$own"; do
    [[ -d $dir ]] || continue
    while IFS= read -r -d '' file; do
      files+=("$file")
    done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
  done
done
if ((${#files[@]} == 0)); then
  echo "no tou sources found under $tou" >&2
  exit 1
fi

# "korvel/tou/<floor>/X.h" (public) and "<floor>/X.h" (private, from src/), in
# quotes or angle brackets; other folders (sys/, arpa/) name no floor.
awk -v floors="$floors" -v root="$tou/" '
  BEGIN { n = split(floors, names, " "); for (i = 1; i <= n; ++i) level[names[i]] = i }
  FNR == 1 {
    own = 0
    path = substr(FILENAME, length(root) + 1)
    for (name in level) {
      if (index(path, "src/" name "/") == 1 || index(path, "include/korvel/tou/" name "/") == 1) own = level[name]
    }
  }
  /^[ \t]*#[ \t]*include[ \t]+["<]/ {
    target = $0
    sub(/^[^"<]*["<]/, "", target)
    sub(/^korvel\/tou\//, "", target)
    if (split(target, parts, "/") < 2) next
    if ((parts[1] in level) && level[parts[1]] > own) {
      printf "%s:%d: %s includes a header of %s, a floor above it\n", path, FNR, names[own], parts[1]
      bad = 1
    }
  }
  END { exit bad }
' "${files[@]}"

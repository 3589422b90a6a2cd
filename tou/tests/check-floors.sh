#!/usr/bin/env bash
# The tunnel library is built in floors, from the bottom:
#   ptcp -> channel -> p2psdk -> linkthrough -> proxy
# A file may use its own floor and those below it, never one above: the lower
# floors must build and be tested without the upper ones.
#
# Every source and header of the library belongs to a floor: those under
# src/<floor>/ and include/korvel/tou/<floor>/ to that floor, the flat C header
# include/KVProxy.h to the proxy floor, whose door it is. Two things are read:
# - the includes of every file, resolved as the compiler would (beside the
#   file, then include/ and src/), with "." and ".." taken out of the path;
# - given the built library, its objects' symbols: an object that needs a
#   symbol which only a floor above defines calls upward at link time.
# Usage: check-floors.sh <tou folder> [<built tou library>]
set -euo pipefail

tou="${1:?usage: check-floors.sh <tou folder> [<built tou library>]}"
library="${2:-}"
floors="ptcp channel p2psdk linkthrough proxy"

files=()
while IFS= read -r -d '' file; do
  files+=("$file")
done < <(find "$tou/src" "$tou/include" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print0 | sort -z)
if ((${#files[@]} == 0)); then
  echo "no tou sources found under $tou" >&2
  exit 1
fi

# Shared by both readings: where a path of the tou folder lives.
floor_rules='
  function setFloors(   i) {
    count = split(floors, names, " ")
    for (i = 1; i <= count; ++i) level[names[i]] = i
  }
  # "a/./b/../c" -> "a/c"; a path that climbs out of its start keeps its "..".
  function normalise(path,   n, parts, out, m, i, text) {
    n = split(path, parts, "/")
    m = 0
    for (i = 1; i <= n; ++i) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == ".." && m > 0 && out[m] != "..") { --m; continue }
      out[++m] = parts[i]
    }
    text = ""
    for (i = 1; i <= m; ++i) text = text (i > 1 ? "/" : "") out[i]
    return text
  }
  # The floor (1 = ptcp .. 5 = proxy) of a path relative to the tou folder; 0 for none.
  function floorOf(path,   name) {
    if (path == "include/KVProxy.h") return level["proxy"]
    for (name in level) {
      if (index(path, "src/" name "/") == 1 || index(path, "include/korvel/tou/" name "/") == 1) return level[name]
    }
    return 0
  }
'

status=0

# The includes.
awk -v floors="$floors" -v root="$tou/" "$floor_rules"'
  function exists(path,   line, found) {
    found = (getline line < (root path)) >= 0
    close(root path)
    return found
  }
  function directory(path) {
    return sub(/\/[^\/]*$/, "", path) ? path : "."
  }
  BEGIN { setFloors() }
  FNR == 1 {
    path = substr(FILENAME, length(root) + 1)
    own = floorOf(path)
    if (own == 0) {
      printf "%s: belongs to no floor (%s)\n", path, floors
      bad = 1
    }
  }
  own > 0 && /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    line = $0
    quoted = line ~ /include[ \t]*"/
    sub(/^[^"<]*["<]/, "", line)
    target = line
    sub(/[">].*$/, "", target)
    # Where the compiler would look: beside the file for quotes, then the
    # two include folders of the library.
    n = 0
    if (quoted) candidates[++n] = normalise(directory(path) "/" target)
    candidates[++n] = normalise("include/" target)
    candidates[++n] = normalise("src/" target)
    found = ""
    for (i = 1; i <= n && found == ""; ++i) if (exists(candidates[i])) found = candidates[i]
    # A header that is not there yet still names its floor by its path.
    for (i = 1; i <= n && found == ""; ++i) if (floorOf(candidates[i]) > 0) found = candidates[i]
    if (found == "") next
    other = floorOf(found)
    if (other > own) {
      printf "%s:%d: %s includes %s, a header of %s, a floor above it\n", path, FNR, names[own], found, names[other]
      bad = 1
    }
  }
  END { exit bad }
' "${files[@]}" || status=1

# The link: which floor defines each symbol an object needs.
if [[ -n $library ]]; then
  if [[ ! -f $library ]]; then
    echo "no library at $library" >&2
    exit 1
  fi
  # An object is named after its source (X.cpp -> X.cpp.o); a name used on
  # two floors cannot be told apart in the archive.
  sources=()
  for file in "${files[@]}"; do
    [[ $file == *.cpp ]] && sources+=("${file#"$tou/"}")
  done
  table=$(mktemp)
  trap 'rm -f "$table"' EXIT
  printf '%s\n' "${sources[@]}" | awk -v floors="$floors" "$floor_rules"'
    BEGIN { setFloors() }
    {
      member = $0
      sub(/^.*\//, "", member)
      member = member ".o"
      if ((member in source) && floorOf(source[member]) != floorOf($0)) {
        printf "%s and %s: one object name on two floors; the link cannot be checked\n", source[member], $0 > "/dev/stderr"
        bad = 1
      }
      source[member] = $0
      print "source", member, $0
    }
    END { exit bad }
  ' >"$table" || status=1
  # POSIX form with the archive member: "lib.a[X.cpp.o]: symbol type ...".
  nm -A -P "$library" | awk -v floors="$floors" "$floor_rules"'
    BEGIN { setFloors() }
    FNR == NR { sourceOf[$2] = $3; next }
    {
      member = $1
      sub(/^.*\[/, "", member)
      sub(/\]:$/, "", member)
      if (!(member in sourceOf)) next
      floor = floorOf(sourceOf[member])
      symbol = $2
      type = $3
      if (type == "U") {
        needs[++needCount] = symbol
        needFloor[needCount] = floor
        needMember[needCount] = member
      } else if (type ~ /^[TDBRWV]$/) {
        # The lowest floor that defines it decides; a weak copy (inline,
        # template) on the caller floor or below counts as its own.
        if (!(symbol in lowest) || floor < lowest[symbol]) lowest[symbol] = floor
        if (type ~ /^[TDBR]$/) definer[symbol] = member
      }
    }
    END {
      for (i = 1; i <= needCount; ++i) {
        symbol = needs[i]
        if (!(symbol in lowest) || lowest[symbol] <= needFloor[i]) continue
        command = "c++filt " symbol
        readable = symbol
        command | getline readable
        close(command)
        printf "%s calls %s, defined on %s (%s), a floor above it\n", sourceOf[needMember[i]], readable,
               names[lowest[symbol]], (symbol in definer) ? sourceOf[definer[symbol]] : "inline"
        bad = 1
      }
      exit bad
    }
  ' "$table" - || status=1
fi

exit $status

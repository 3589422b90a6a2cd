#!/usr/bin/env bash
# Checks that programs, static libraries and objects were built hardened, as
# Debian's build flags build a package. A file is judged by every compile it
# was made from, not by what it imports as a whole: one hardened object in a
# library or program would otherwise hide a plain one beside it.
#
# Each compile must have had a stack protector (-fstack-protector-strong or
# -all), fortified functions (-D_FORTIFY_SOURCE=2 or more, not undefined
# again, with optimisation) and format strings checked
# (-Werror=format-security). What a compile was given is read from the build's
# compile commands (compile_commands.json), the last of opposing options
# winning as in the compiler, and, where GCC recorded it with the debug
# information, from the object's producer line (DW_AT_producer: the stack
# protector and -O, not -D), so an object built otherwise than the database
# says is caught too.
#
# Which compiles a file was made from: the compile units in its debug
# information (for a program, those whose source or folder is the build's;
# a program's other units come from the system's libraries), and for a static
# library or object without debug information its objects' names, matched to
# the names of the objects the compile commands make (every command making an
# object of that name must be hardened). A program without debug information
# does not record its compiles: give its objects and libraries as well.
#
# A program (or shared library) must also be linked with relocations
# read-only from the start (a GNU_RELRO segment and BIND_NOW, from -Wl,-z,relro
# -Wl,-z,now), and a program must be position independent (ELF type DYN and
# PIE in FLAGS_1, from -fPIE -pie), so that its addresses are random.
#
#   check-hardening.sh --compile-commands=<compile_commands.json>
#       [--config=<build type>] [--sanitize=<sanitizers>] [--harden=ON|OFF] file...
#
# The options say how the build was configured: a Debug build, a sanitizer
# build or one with KORVEL_HARDEN off is not hardened, and the check is
# skipped (status 77) with the reason. Build types are matched without case,
# as CMake's $<CONFIG:...> matches them.
set -uo pipefail
usage="usage: $0 --compile-commands=<compile_commands.json> [--config=<build type>] [--sanitize=<sanitizers>] [--harden=ON|OFF] file..."
config=RelWithDebInfo; sanitize=""; harden=ON; commands=""
while [ $# -gt 0 ]; do
  case "$1" in
    --config=*) config="${1#*=}" ;;
    --sanitize=*) sanitize="${1#*=}" ;;
    --harden=*) harden="${1#*=}" ;;
    --compile-commands=*) commands="${1#*=}" ;;
    --) shift; break ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
case "${config,,}" in
  relwithdebinfo|release|minsizerel) ;;
  *) echo "SKIP: a ${config:-plain} build is not hardened: fortification needs an optimised build (RelWithDebInfo, Release, MinSizeRel)"; exit 77 ;;
esac
if [ -n "$sanitize" ]; then
  echo "SKIP: a sanitizer build ($sanitize) is not hardened: the sanitizers check these faults themselves"
  exit 77
fi
# CMake's false values, in any case.
case "${harden^^}" in
  OFF|0|FALSE|NO|N|IGNORE|NOTFOUND|*-NOTFOUND|"") echo "SKIP: the build was configured with -DKORVEL_HARDEN=$harden"; exit 77 ;;
esac
[ $# -gt 0 ] && [ -n "$commands" ] || { echo "$usage" >&2; exit 2; }
[ -f "$commands" ] || { echo "FAIL: $commands: no such file (configure with CMAKE_EXPORT_COMPILE_COMMANDS)"; exit 1; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# Shared by both readings: which hardening marks an option list lacks, the
# last of opposing options winning (marks: stack, fortify, optimise,
# format); a path with "." and ".." taken out, so that a unit's folder and
# name meet the source the compile commands name.
rules='
  function lacking(text, fromProducer,   n, t, i, a, stack, fortify, optimised, format, out) {
    n = split(text, t, /[ \t]+/)
    stack = ""; fortify = 0; optimised = 0; format = 0
    for (i = 1; i <= n; ++i) {
      a = t[i]
      if ((a == "-D" || a == "-U") && i < n) { a = a t[i + 1]; ++i }
      if (a ~ /^-f(no-)?stack-protector/) stack = a
      else if (a ~ /^-D_FORTIFY_SOURCE(=|$)/) fortify = (a ~ /=/) ? substr(a, index(a, "=") + 1) + 0 : 1
      else if (a == "-U_FORTIFY_SOURCE") fortify = 0
      else if (a ~ /^-O/) optimised = (a != "-O0")
      else if (a == "-Werror=format-security") format = 1
      else if (a ~ /^-Wno-(error=)?format(-security)?$/ || a == "-Wformat=0") format = 0
    }
    out = ""
    if (stack != "-fstack-protector-strong" && stack != "-fstack-protector-all") out = out " stack"
    if (!optimised) out = out " optimise"
    # GCC records neither -D nor -W options in the producer line.
    if (!fromProducer && fortify < 2) out = out " fortify"
    if (!fromProducer && !format) out = out " format"
    return substr(out, 2)
  }
  function normalise(path,   n, p, q, m, i, s) {
    n = split(path, p, "/"); m = 0
    for (i = 1; i <= n; ++i) {
      if (p[i] == "" || p[i] == ".") continue
      if (p[i] == ".." && m > 0) { --m; continue }
      q[++m] = p[i]
    }
    s = ""; for (i = 1; i <= m; ++i) s = s "/" q[i]
    return s
  }
'

# The compile commands, one line each: source, object name, folder, the
# marks it lacks. Read as CMake writes the file, one key a line.
awk -v OFS='\t' "$rules"'
  function value(line) {
    sub(/^[ \t]*"[a-z]+"[ \t]*:[ \t]*"/, "", line); sub(/"[ \t]*,?[ \t]*$/, "", line)
    gsub(/\\"/, "\"", line); gsub(/\\\\/, "\\", line)
    return line
  }
  function flush(   n, t, i, object) {
    if (command == "") return
    n = split(command, t, /[ \t]+/); object = ""
    for (i = 1; i < n; ++i) if (t[i] == "-o") object = t[i + 1]
    sub(/.*\//, "", object)
    print normalise(file ~ /^\// ? file : directory "/" file), object, directory, lacking(command, 0)
    command = ""; file = ""
  }
  /^[ \t]*"directory"[ \t]*:/ { directory = value($0) }
  /^[ \t]*"command"[ \t]*:/ { command = value($0) }
  /^[ \t]*"file"[ \t]*:/ { file = value($0) }
  /^[ \t]*}/ { flush() }
' "$commands" >"$work/commands"
[ -s "$work/commands" ] || { echo "FAIL: $commands: no compile commands in it"; exit 1; }

missing=0
lacks() { echo "FAIL: $1: $2"; missing=$((missing + 1)); }
for file in "$@"; do
  [ -f "$file" ] || { lacks "$file" "no such file (was it built?)"; continue; }
  header=$(readelf -h "$file" 2>/dev/null)
  [ -n "$header" ] || { lacks "$file" "not an ELF file or archive"; continue; }
  kind=program
  case "$header" in
    *"Type:"*"REL (Relocatable file)"*) kind=objects ;;
  esac
  if [ "$kind" = program ]; then
    dynamic=$(readelf -d "$file" 2>/dev/null)
    segments=$(readelf -lW "$file" 2>/dev/null)
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
      lacks "$file" "relocations are bound lazily (no BIND_NOW in readelf -d): not linked with -Wl,-z,now"
    grep -q GNU_RELRO <<<"$segments" ||
      lacks "$file" "no read-only relocations (no GNU_RELRO segment in readelf -l): not linked with -Wl,-z,relro"
    # A shared library has no interpreter and is position independent anyway.
    if grep -q 'Type:[[:space:]]*EXEC' <<<"$header" ||
       { grep -q INTERP <<<"$segments" && ! grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic"; }; then
      lacks "$file" "not position independent (ELF type EXEC or no PIE in FLAGS_1): not linked with -pie from -fPIE objects"
    fi
  fi

  # The units: object name, source, folder, producer; an object without
  # debug information gives a line of its name alone.
  readelf --debug-dump=info --dwarf-depth=1 "$file" 2>/dev/null | awk -v OFS='\t' -v single="${file##*/}" '
    function attribute(line) {
      sub(/^[^:]*:[ \t]*/, "", line)
      if (line ~ /^\(indirect/) sub(/^[^)]*\):[ \t]*/, "", line)
      return line
    }
    function flush() { if (unit) print member, name, folder, producer; unit = 0 }
    BEGIN { member = single }
    /^File: / { flush(); member = $0; sub(/^File: [^(]*\(/, "", member); sub(/\)$/, "", member) }
    /\((DW_TAG_compile_unit|DW_TAG_skeleton_unit)\)/ { flush(); unit = 1; name = ""; folder = ""; producer = "" }
    unit && /DW_AT_producer/ { producer = attribute($0) }
    unit && /DW_AT_name/ { name = attribute($0) }
    unit && /DW_AT_comp_dir/ { folder = attribute($0) }
    END { flush() }
  ' >"$work/units"
  if [ "$kind" = objects ]; then
    if [[ "$header" == *"File: "* ]]; then ar t "$file"; else echo "${file##*/}"; fi >"$work/members"
  else
    : >"$work/members"
  fi

  verdicts=$(awk -F'\t' -v kind="$kind" "$rules"'
    # Notes each mark of the list that the unit is not yet known to lack,
    # with where it was seen.
    function note(list, evidence,   k) {
      for (k = 1; k <= 4; ++k)
        if (index(" " list " ", " " all[k] " ") && !(all[k] in found)) found[all[k]] = evidence
    }
    # One line per mark a unit lacks: the unit, the mark, where it was seen.
    function judge(label, producer, count, key,   k, what) {
      split("", found)
      if (producer ~ /^GNU C/) note(lacking(producer, 1), "its producer line")
      if (count == 0) found["command"] = ""
      for (k = 1; k <= count; ++k) note(marks[key, k], "its compile command")
      for (what in found) print label "\t" what "\t" found[what]
    }
    BEGIN { split("stack fortify optimise format", all, " ") }
    FILENAME == ARGV[1] {
      marks["source:" $1, ++count["source:" $1]] = $4
      marks["object:" $2, ++count["object:" $2]] = $4
      folders[$3] = 1
      next
    }
    FILENAME == ARGV[2] {
      source = ($2 ~ /^\//) ? normalise($2) : normalise($3 "/" $2)
      seen[$1] = 1
      # A program holds units of the system libraries too; ours are the build'\''s.
      if (kind == "program" && !(("source:" source) in count) && !($3 in folders)) next
      ++ours
      judge(kind == "program" ? source : $1 " (" $2 ")", $4, count["source:" source] + 0, "source:" source)
      next
    }
    !($1 in seen) { ++ours; judge($1, "", count["object:" $1] + 0, "object:" $1) }
    END { if (!ours) print "-\tnone\t-" }
  ' "$work/commands" "$work/units" "$work/members" | sort -u)
  while IFS=$'\t' read -r unit what evidence; do
    case "$what" in
      none) echo "NOTE: $file: no compile of ours recorded (no debug information): its objects and libraries are checked only where given" ;;
      stack) lacks "$file" "$unit: no stack protector ($evidence): not compiled with -fstack-protector-strong" ;;
      fortify) lacks "$file" "$unit: no fortified functions ($evidence): not compiled with -D_FORTIFY_SOURCE=2" ;;
      optimise) lacks "$file" "$unit: not optimised ($evidence): -D_FORTIFY_SOURCE needs -O1 or more" ;;
      format) lacks "$file" "$unit: format strings not checked ($evidence): not compiled with -Werror=format-security" ;;
      command) lacks "$file" "$unit: no compile command for it in $commands: how it was compiled is unknown" ;;
    esac
  done <<<"$verdicts"
done
if [ $missing -gt 0 ]; then
  echo "FAIL: $missing hardening mark(s) missing"
  exit 1
fi
echo "PASS: $# file(s) hardened: $*"

#!/usr/bin/env bash
# Checks that programs, static libraries and objects were built hardened, as
# Debian's build flags build a package. A file is judged by every compile it
# was made from, not by what it imports as a whole: one hardened object in a
# library or program would otherwise hide a plain one beside it.
#
# Each compile must have had a stack protector (-fstack-protector-strong or
# -all), fortified functions (-D_FORTIFY_SOURCE=2 or more, not undefined
# again, with optimisation) and format strings checked
# (-Werror=format-security with -Wformat, not inhibited by -w). What a compile
# was given is read from the build's compile commands (compile_commands.json)
# and, where GCC recorded it with the debug information, from the object's
# producer line (DW_AT_producer: the stack protector and -O, not -D or -W), so
# an object built otherwise than the database says is caught too. Either way
# an option taken back or weakened later counts as GCC counts it: the last word
# on each setting. What -Wp, and -Xpreprocessor hand on comes after every -D
# and -U but before the compiler's other own words, and reaches the compile
# only where the compiler preprocesses the source in the same run (not with
# -save-temps, -no-integrated-cpp or -traditional-cpp).
#
# Which compiles a file was made from: the compile units in its debug
# information, each matched to the commands that compiled its source in its
# folder (DW_AT_name, relative to DW_AT_comp_dir, against the command's "file",
# relative to its "directory"). An object is judged by the command that wrote
# it (its "output" or -o), a static library's member by the commands writing
# an object of the member's name, as the archive keeps no folder; a program
# records no object names, so every command compiling one of its sources there
# is judged. A unit of ours that no command made fails: of a program, ours are
# the units under the folder holding the build's sources and folders, the
# others come from the system's libraries. GCC's link-time optimisation adds a
# unit named <artificial> for the code it generates when linking, made by no
# compile command: it is judged by its producer line, which holds the options
# the link ran with. Without debug information, a static library's or
# object's members are matched by name in the same way. A program without
# debug information does not record its compiles: give its objects and
# libraries as well.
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

# Shared by both readings: which hardening marks an option list lacks
# (marks: stack, fortify, optimise, format), each setting taken from the last
# option that makes it, as GCC takes it; a path with "." and ".." taken out,
# so that a unit's folder and name meet the source the compile commands name.
rules='
  # The level of _FORTIFY_SOURCE after -D or -U: defined bare, it is 1.
  function fortified(option) {
    if (option ~ /^-U/) return 0
    return (option ~ /=/) ? substr(option, index(option, "=") + 1) + 0 : 1
  }
  # One option word: the setting it makes, in said[].
  function word(a) {
    if (a ~ /^-[DU]_FORTIFY_SOURCE(=|$)/) said["fortify"] = fortified(a)
    else if (a ~ /^-f(no-)?stack-protector/) said["stack"] = a
    else if (a ~ /^-O/) said["optimised"] = (a != "-O0")
    # -w silences every warning, errors made of them too, wherever it stands.
    else if (a == "-w") said["inhibited"] = 1
    else if (a == "-Wall") said["all"] = 1
    else if (a == "-Wformat" || a == "-Werror=format") { said["formatOn"] = 1; said["level"] = 1 }
    else if (a == "-Wno-format") { said["formatOn"] = 0; said["level"] = 0 }
    else if (a ~ /^-Wformat=[0-9]+$/) { said["level"] = substr(a, 10) + 0; said["formatOn"] = (said["level"] > 0) }
    else if (a == "-Werror=format-security") { said["security"] = 1; said["securityError"] = 1 }
    else if (a == "-Wformat-security") said["security"] = 1
    else if (a == "-Wno-format-security") said["security"] = 0
    else if (a == "-Wno-error=format-security") said["securityError"] = 0
    else if (a == "-Werror") said["errors"] = 1
    else if (a == "-Wno-error") said["errors"] = 0
  }
  function lacking(text, fromProducer,   n, t, i, a, c, k, m, o, own, handed, late, parts, apart, format, out) {
    n = split(text, t, /[ \t]+/)
    m = 0; o = 0; apart = 0
    split("", said); said["stack"] = ""; said["fortify"] = 0; said["optimised"] = 0
    said["formatOn"] = ""; said["level"] = 0; said["security"] = ""; said["securityError"] = ""
    for (i = 1; i <= n; ++i) {
      a = t[i]
      if ((a == "-D" || a == "-U") && i < n) a = a t[++i]
      if (a == "-Xpreprocessor" && i < n) { handed[++m] = t[++i]; continue }
      if (a ~ /^-Wp,/) {
        c = split(substr(a, 5), parts, ",")
        for (k = 1; k <= c; ++k) handed[++m] = parts[k]
        continue
      }
      # The source preprocessed by a run of its own: what that run was
      # handed does not reach the compile.
      if (a == "-no-integrated-cpp" || a == "-traditional-cpp" || a ~ /^-save-temps/) apart = 1
      own[++o] = a
    }
    c = 0
    for (k = 1; k <= m; ++k) {
      a = handed[k]
      if ((a == "-D" || a == "-U") && k < m) a = a handed[++k]
      late[++c] = a
    }
    # GCC hands them on ahead of its own words: its own -W, -f and -O
    # override them, but its -D and -U come before them.
    if (!apart) for (k = 1; k <= c; ++k) word(late[k])
    for (k = 1; k <= o; ++k) word(own[k])
    for (k = 1; k <= c; ++k) if (late[k] ~ /^-[DU]_FORTIFY_SOURCE(=|$)/) word(late[k])
    # A warning option not given itself follows the one that implies it:
    # -Wall gives -Wformat, -Wformat=2 gives -Wformat-security, -Werror makes
    # it an error; GCC ignores -Wformat-security without -Wformat.
    if (said["formatOn"] == "") said["formatOn"] = said["all"]
    if (said["security"] == "") said["security"] = (said["level"] >= 2)
    if (said["securityError"] == "") said["securityError"] = said["errors"]
    format = !said["inhibited"] && said["formatOn"] && said["security"] && said["securityError"]
    out = ""
    if (said["stack"] != "-fstack-protector-strong" && said["stack"] != "-fstack-protector-all") out = out " stack"
    if (!said["optimised"]) out = out " optimise"
    # GCC records neither -D nor -W options in the producer line.
    if (!fromProducer && said["fortify"] < 2) out = out " fortify"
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

# The compile commands, one line each: source, object, folder, the marks it
# lacks. Read as CMake writes the file, one key a line.
awk -v OFS='\t' "$rules"'
  function value(line) {
    sub(/^[ \t]*"[a-z]+"[ \t]*:[ \t]*"/, "", line); sub(/"[ \t]*,?[ \t]*$/, "", line)
    gsub(/\\"/, "\"", line); gsub(/\\\\/, "\\", line)
    return line
  }
  function flush(   n, t, i) {
    if (command == "") return
    if (output == "") {
      n = split(command, t, /[ \t]+/)
      for (i = 1; i <= n; ++i)
        if (t[i] == "-o" && i < n) output = t[i + 1]
        else if (t[i] ~ /^-o./) output = substr(t[i], 3)
    }
    # Without -o, GCC names the object after the source, in the folder it runs in.
    if (output == "") { output = file; sub(/.*\//, "", output); sub(/\.[^.]*$/, "", output); output = output ".o" }
    print normalise(file ~ /^\// ? file : directory "/" file), normalise(output ~ /^\// ? output : directory "/" output),
          normalise(directory), lacking(command, 0)
    command = ""; file = ""; output = ""
  }
  /^[ \t]*"directory"[ \t]*:/ { directory = value($0) }
  /^[ \t]*"command"[ \t]*:/ { command = value($0) }
  /^[ \t]*"file"[ \t]*:/ { file = value($0) }
  /^[ \t]*"output"[ \t]*:/ { output = value($0) }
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
    *"File: "*) kind=archive ;;
    *"Type:"*"REL (Relocatable file)"*) kind=object ;;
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
  case "$kind" in
    archive) ar t "$file" ;;
    object) echo "${file##*/}" ;;
  esac >"$work/members"
  object=$file
  [[ "$object" == /* ]] || object=$PWD/$object

  verdicts=$(awk -F'\t' -v kind="$kind" -v object="$object" "$rules"'
    # Notes each mark of the list that the unit is not yet known to lack,
    # with where it was seen.
    function note(list, evidence,   k) {
      for (k = 1; k <= 4; ++k)
        if (index(" " list " ", " " all[k] " ") && !(all[k] in found)) found[all[k]] = evidence
    }
    # One line per mark a unit lacks: the unit, the mark, where it was seen.
    # Judged by its producer line and the commands chosen (none: a unit no
    # command made fails; -1: none is to be had).
    function judge(label, producer, chosen,   k, what) {
      split("", found)
      if (producer ~ /^GNU (C|GIMPLE)/) note(lacking(producer, 1), "its producer line")
      if (chosen == 0) found["command"] = ""
      for (k = 1; k <= chosen; ++k) note(marks[choice[k]], "its compile command")
      for (what in found) print label "\t" what "\t" found[what]
    }
    # Of the commands listed, those that can have written this object: a
    # loose object names its own, an archive keeps only the names of its members.
    function choose(list, member,   n, c, k, chosen) {
      n = split(list, c, " "); chosen = 0
      for (k = 1; k <= n; ++k)
        if ((kind == "object" && output[c[k]] == object) || (kind == "archive" && base(output[c[k]]) == member) ||
            kind == "program")
          choice[++chosen] = c[k]
      return chosen
    }
    function base(path) { sub(/.*\//, "", path); return path }
    function folder(path) { sub(/\/[^\/]*$/, "", path); return path }
    # The longest folder two paths share ("" being the root).
    function shared(a, b,   n, p, q, i, s) {
      n = split(a, p, "/"); split(b, q, "/"); s = ""
      for (i = 2; i <= n && p[i] == q[i]; ++i) s = s "/" p[i]
      return s
    }
    function within(path) { return path == top || index(path, top "/") == 1 }
    BEGIN { split("stack fortify optimise format", all, " "); object = normalise(object) }
    FILENAME == ARGV[1] {
      marks[++commands] = $4; output[commands] = $2
      bySource[$1, $3] = bySource[$1, $3] " " commands
      byOutput[$2] = byOutput[$2] " " commands
      byName[base($2)] = byName[base($2)] " " commands
      top = (commands == 1) ? shared($3, $3) : shared(top, $3)
      top = shared(top, folder($1))
      next
    }
    FILENAME == ARGV[2] {
      seen[$1] = 1
      # The code GCC generates when it links with -flto: no compile made it,
      # and it was generated with the link'\''s options, which its producer line
      # holds (the fortification and format checks of its functions were
      # done by their compiles, judged by their own units).
      if ($2 == "<artificial>" && $4 ~ /^GNU GIMPLE/) {
        ++ours
        judge((kind == "program" ? "" : $1 " ") "<artificial> (code generated at link time)", $4, -1)
        next
      }
      there = normalise($3)
      source = ($2 ~ /^\//) ? normalise($2) : normalise($3 "/" $2)
      # A program holds units of the system libraries too; ours are the build'\''s.
      if (kind == "program" && !((source, there) in bySource) && !within(source) && !within(there)) next
      ++ours
      judge(kind == "program" ? source : $1 " (" $2 ")", $4, choose(bySource[source, there], $1))
      next
    }
    !($1 in seen) { ++ours; judge($1, "", choose(kind == "object" ? byOutput[object] : byName[$1], $1)) }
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

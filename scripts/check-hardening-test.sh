#!/usr/bin/env bash
# Tests check-hardening.sh on objects, static libraries and programs built
# here with the system's compiler, hardened or not, with the compile commands
# of this small build: each case must end with the status it expects and,
# where it fails, name what is missing. A check that only prints what is
# missing, or that judges a library or program as a whole, fails here.
#
#   check-hardening-test.sh <check-hardening.sh>
set -uo pipefail
checker="${1:?usage: check-hardening-test.sh <check-hardening.sh>}"
checker=$(realpath "$checker")
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1

hardened="-g -O2 -fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
plain="-g -O2 -fPIE -fno-stack-protector -U_FORTIFY_SOURCE"
linked="-pie -Wl,-z,relro -Wl,-z,now"

# A copy into a buffer on the stack: hardened, it calls __stack_chk_fail and
# __strcpy_chk, so a file that holds it imports both.
# copier <name> [<file>]: the copy named <name>_copy, in <name>.c or <file>.
copier() {
  printf '#include <string.h>\nint %s_copy(const char *text) { char buffer[16]; strcpy(buffer, text); return buffer[0]; }\n' "$1" >"${2:-$1.c}"
}
# caller <file> <name>...: a main calling each name's copy.
caller() {
  local file=$1 name
  shift
  {
    for name in "$@"; do printf 'int %s_copy(const char *text);\n' "$name"; done
    printf 'int main(void) { return 0'
    for name in "$@"; do printf ' + %s_copy("a")' "$name"; done
    printf '; }\n'
  } >"$file"
}
for name in hardened plain unfortified stale stray shared twice nameless moved lto plainlto; do copier "$name"; done
caller main.c hardened
caller mixedmain.c hardened plain
caller sharedmain.c shared
caller oddmain.c hardened odd
caller movedmain.c moved
caller ltomain.c lto
caller plainltomain.c plainlto

# entry <folder> <command> <file>: a compile command of the database.
entries=()
entry() {
  entries+=("{
  \"directory\": \"$1\",
  \"command\": \"$2\",
  \"file\": \"$3\"
}")
}
# compile <object> <source> <flags the database records> [<flags really given>]
compile() {
  local object=$1 source=$2 recorded=$3 given=${4:-$3}
  gcc $given -o "$object" -c "$source" || { echo "FAIL: could not compile $source"; exit 1; }
  entry "$dir" "/usr/bin/gcc $recorded -o $object -c $source" "$dir/$source"
}
compile hardened.o hardened.c "$hardened"
compile plain.o plain.c "$plain"
compile main.o main.c "$hardened"
compile mixedmain.o mixedmain.c "$hardened"
compile unfortified.o unfortified.c "${hardened/ -D_FORTIFY_SOURCE=2/}"
# Built plain while the database says hardened: only the object tells.
compile stale.o stale.c "$hardened" "$plain"
# Without debug information (a Release build) objects are known by name.
compile hardened-bare.o hardened.c "$hardened -g0"
compile plain-bare.o plain.c "$plain -g0"
compile main-bare.o main.c "$hardened -g0"
gcc $hardened -o stray.o -c stray.c

# A hardening option taken back or weakened by a later one: the last word on
# each setting is what the compiler goes by. Each is told once by the command
# alone (the object built hardened), and where GCC records the option, once by
# the producer line alone (the database saying hardened). What -Wp, (each
# word of its list) and -Xpreprocessor hand the preprocessor comes after every
# -D and -U, in the order given; -w silences format errors wherever it stands.
# <name> <mark> <options after the hardened ones>
takenback="nostack stack -fno-stack-protector
weakstack stack -fstack-protector
explicitstack stack -fstack-protector-explicit
unoptimised optimise -O0
undefined fortify -U_FORTIFY_SOURCE
undefinedapart fortify -U _FORTIFY_SOURCE
fortify1 fortify -D_FORTIFY_SOURCE=1
fortify0 fortify -D_FORTIFY_SOURCE=0
fortifybare fortify -D_FORTIFY_SOURCE
preprocessorlast fortify -Wp,-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
handedundefined fortify -Xpreprocessor -U_FORTIFY_SOURCE
handedlast fortify -Xpreprocessor -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
handedapart fortify -Xpreprocessor -U -Xpreprocessor _FORTIFY_SOURCE
listsecond fortify -Wp,-DNDEBUG,-U_FORTIFY_SOURCE
listthird fortify -Wp,-MD,listthird.d,-U_FORTIFY_SOURCE
listapart fortify -Wp,-U,_FORTIFY_SOURCE
listlast fortify -Wp,-D_FORTIFY_SOURCE=2,-U_FORTIFY_SOURCE
passedlast fortify -Xpreprocessor -D_FORTIFY_SOURCE=2 -Wp,-U_FORTIFY_SOURCE
listinhibited format -Wp,-DNDEBUG,-w
handedinhibited format -Xpreprocessor -w
apartundefined fortify -no-integrated-cpp -Wp,-U_FORTIFY_SOURCE
noerror format -Wno-error=format-security
nosecurity format -Wno-format-security
noformat format -Wno-format
inhibited format -w"
while read -r name mark later; do
  copier "$name"
  compile "$name.o" "$name.c" "$hardened $later" "$hardened"
  if [ "$mark" = stack ] || [ "$mark" = optimise ]; then
    copier "$name" "$name-built.c"
    compile "$name-built.o" "$name-built.c" "$hardened" "$hardened $later"
  fi
done <<<"$takenback"
# Options that leave the hardening in force, the hardened word coming last or
# not being one that turns it off. The compiler's own words come after those
# handed on by -Wp, and -Xpreprocessor, which reach the compile only when it
# preprocesses the source itself.
kept="restack -fno-stack-protector -fstack-protector-strong
allstack -fstack-protector-all
reoptimised -O0 -O2
refortified -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
fortify3 -D_FORTIFY_SOURCE=3
preprocessorfortified -U_FORTIFY_SOURCE -Wp,-D_FORTIFY_SOURCE=2
handedfortified -U_FORTIFY_SOURCE -Xpreprocessor -D_FORTIFY_SOURCE=2
handedfirst -Xpreprocessor -D_FORTIFY_SOURCE=2 -U_FORTIFY_SOURCE
handedapartfortified -U_FORTIFY_SOURCE -Xpreprocessor -D -Xpreprocessor _FORTIFY_SOURCE=2
listsecondfortified -U_FORTIFY_SOURCE -Wp,-DNDEBUG,-D_FORTIFY_SOURCE=2
listthirdfortified -U_FORTIFY_SOURCE -Wp,-MD,listthirdfortified.d,-D_FORTIFY_SOURCE=2
listapartfortified -U_FORTIFY_SOURCE -Wp,-D,_FORTIFY_SOURCE=2
listlastfortified -U_FORTIFY_SOURCE -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=2
passedfortified -U_FORTIFY_SOURCE -Wp,-U_FORTIFY_SOURCE -Xpreprocessor -D_FORTIFY_SOURCE=2
passedstack -Wp,-fno-stack-protector -Xpreprocessor -O0
passednoerror -Wp,-Wno-error=format-security,-Wno-format
apartinhibited -no-integrated-cpp -Wp,-w
reerror -Wno-error=format-security -Werror=format-security
stillerror -Wno-error
formaterror -Wno-error=format"
keptobjects=()
while read -r name later; do
  copier "$name"
  compile "$name.o" "$name.c" "$hardened $later"
  keptobjects+=("$name.o")
done <<<"$kept"
# A setting the compiler's own words only imply (format-security an error by
# -Werror) is still made by a word handed on before them.
implied="-g -O2 -fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror"
copier implied
compile implied.o implied.c "$implied -Wformat-security -Wp,-Wno-error=format-security"
copier impliedon
compile impliedon.o impliedon.c "$implied -Wp,-Wformat-security"

# One source built twice, as two targets build it: hardened, then without
# fortification, which only its command tells.
compile shared-hardened.o shared.c "$hardened"
compile shared-unfortified.o shared.c "$hardened -U_FORTIFY_SOURCE"
compile sharedmain.o sharedmain.c "$hardened"
# So again, each object in a folder of its own target but named alike, so
# that in a static library only the member's name tells them apart.
mkdir one two
compile one/twice.o twice.c "$hardened"
compile two/twice.o twice.c "$hardened -U_FORTIFY_SOURCE"
# Without -o, the object is named after the source, in the command's folder.
gcc $hardened -c nameless.c || { echo "FAIL: could not compile nameless.c"; exit 1; }
entry "$dir" "/usr/bin/gcc $hardened -c nameless.c" "$dir/nameless.c"

# Compiled in another folder than the database's: a source of its own, and a
# source the database names, compiled there without fortification.
mkdir elsewhere
copier odd elsewhere/odd.c
(cd elsewhere && gcc $plain -o odd.o -c odd.c && gcc $hardened -U_FORTIFY_SOURCE -o moved.o -c ../moved.c) ||
  { echo "FAIL: could not compile in elsewhere/"; exit 1; }
compile moved.o moved.c "$hardened"
compile oddmain.o oddmain.c "$hardened"
compile movedmain.o movedmain.c "$hardened"
# A command with its source and object relative to its own folder.
mkdir inner
copier inner inner/inner.c
copier lax inner/lax.c
(cd inner && gcc $hardened -o inner.o -c inner.c && gcc $hardened -U_FORTIFY_SOURCE -o lax.o -c lax.c) ||
  { echo "FAIL: could not compile in inner/"; exit 1; }
entry "$dir/inner" "/usr/bin/gcc $hardened -o inner.o -c inner.c" inner.c
entry "$dir/inner" "/usr/bin/gcc $hardened -U_FORTIFY_SOURCE -o lax.o -c lax.c" lax.c

# Link-time optimisation: GCC adds a unit named <artificial> when it links,
# which has no compile command.
compile lto.o lto.c "$hardened -flto"
compile ltomain.o ltomain.c "$hardened -flto"
compile plainlto.o plainlto.c "$plain -flto"
compile plainltomain.o plainltomain.c "$plain -flto"
{
  echo "["
  (IFS=,; echo "${entries[*]}")
  echo "]"
} >compile_commands.json

ar qc libhardened.a hardened.o
ar qc libmixed.a hardened.o plain.o
ar qc libmixed-bare.a hardened-bare.o plain-bare.o
link() { gcc "$@" || { echo "FAIL: could not link $*"; exit 1; }; }
link $linked -o prog main.o libhardened.a
link $linked -o mixedprog mixedmain.o libmixed.a
link -no-pie -Wl,-z,relro -Wl,-z,now -o nopie main.o libhardened.a
link -pie -Wl,-z,norelro -Wl,-z,lazy -o lazy main.o libhardened.a
link $linked -o bareprog main-bare.o hardened-bare.o
ar qc libshared-hardened.a shared-hardened.o
ar qc libshared-unfortified.a shared-unfortified.o
ar qc libtwo.a two/twice.o
link $linked -o sharedprog sharedmain.o shared-unfortified.o
link $linked -o oddprog oddmain.o hardened.o elsewhere/odd.o
link $linked -o movedprog movedmain.o elsewhere/moved.o
link $hardened -flto $linked -o ltoprog ltomain.o lto.o
link $plain -flto $linked -o plainltoprog plainltomain.o plainlto.o
# Hardened compiles linked without the hardening options: the code GCC
# generates at link time takes the link's options.
link -g -O2 -flto $linked -o ltoplainlink ltomain.o lto.o

failed=0
# case <status> <pattern the output must hold> <checker arguments>...
case_() {
  local status=$1 pattern=$2 output got
  shift 2
  output=$(bash "$checker" "$@" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "FAIL: check-hardening.sh $*: expected status $status and /$pattern/, got status $got:"
    sed 's/^/    /' <<<"$output"
    failed=$((failed + 1))
  else
    echo "ok: status $got: check-hardening.sh $*"
  fi
}
db=--compile-commands=compile_commands.json
case_ 0 '^PASS: ' $db hardened.o libhardened.a prog hardened-bare.o
case_ 1 '^FAIL: plain.o: plain.o \(plain.c\): no stack protector' $db plain.o
case_ 1 '^FAIL: libmixed.a: plain.o \(plain.c\): no fortified functions' $db libmixed.a
case_ 1 '^FAIL: mixedprog: .*/plain.c: no stack protector' $db mixedprog
case_ 1 '^FAIL: libmixed-bare.a: plain-bare.o: no stack protector \(its compile command\)' $db libmixed-bare.a
# Such a program records no compiles: its own marks are checked, and it says so.
case_ 0 '^NOTE: bareprog: no compile of ours recorded' $db bareprog
case_ 1 '^FAIL: nopie: not position independent' $db nopie
case_ 1 '^FAIL: lazy: relocations are bound lazily' $db lazy
case_ 1 '^FAIL: lazy: no read-only relocations' $db lazy
case_ 1 '^FAIL: unfortified.o: .*no fortified functions \(its compile command\)' $db unfortified.o
case_ 1 '^FAIL: stale.o: .*no stack protector \(its producer line\)' $db stale.o
case_ 1 '^FAIL: stray.o: .*no compile command' $db stray.o
while read -r name mark later; do
  case "$mark" in
    stack) says="no stack protector" ;;
    optimise) says="not optimised" ;;
    fortify) says="no fortified functions" ;;
    format) says="format strings not checked" ;;
  esac
  case_ 1 "^FAIL: $name.o: .*: $says \(its compile command\)" $db "$name.o"
  if [ -f "$name-built.o" ]; then
    case_ 1 "^FAIL: $name-built.o: .*: $says \(its producer line\)" $db "$name-built.o"
  fi
done <<<"$takenback"
case_ 0 '^PASS: ' $db "${keptobjects[@]}"
case_ 1 '^FAIL: implied.o: .*format strings not checked \(its compile command\)' $db implied.o
case_ 0 '^PASS: ' $db impliedon.o
# Each object is judged by the command that made it.
case_ 0 '^PASS: ' $db shared-hardened.o libshared-hardened.a
case_ 1 '^FAIL: shared-unfortified.o: .*no fortified functions \(its compile command\)' $db shared-unfortified.o
case_ 1 '^FAIL: libshared-unfortified.a: .*no fortified functions' $db libshared-unfortified.a
case_ 1 '^FAIL: libtwo.a: twice.o \(twice.c\): no fortified functions' $db libtwo.a
case_ 0 '^PASS: ' $db nameless.o
# A program records no object names: every command for its source is judged.
case_ 1 '^FAIL: sharedprog: .*/shared.c: no fortified functions' $db sharedprog
# A unit is matched to the commands run in its own folder; of ours, one that
# none made fails.
case_ 1 '^FAIL: oddprog: .*/elsewhere/odd.c: no compile command' $db oddprog
case_ 1 '^FAIL: movedprog: .*/moved.c: no compile command' $db movedprog
case_ 1 '^FAIL: elsewhere/moved.o: .*no compile command' $db elsewhere/moved.o
case_ 0 '^PASS: ' $db moved.o inner/inner.o
case_ 1 '^FAIL: inner/lax.o: .*no fortified functions \(its compile command\)' $db inner/lax.o
# The code generated at link time is judged by the options of the link.
case_ 0 '^PASS: ' $db ltoprog lto.o
case_ 1 '^FAIL: plainltoprog: <artificial>.*: no stack protector \(its producer line\)' $db plainltoprog
case_ 1 '^FAIL: ltoplainlink: <artificial>.*: no stack protector \(its producer line\)' $db ltoplainlink
# Only the marks missing are counted, and only the failing files named.
case_ 1 '^FAIL: 3 hardening mark\(s\) missing$' $db prog hardened.o libmixed.a
# Build types are matched as CMake's $<CONFIG:...> matches them, without case.
case_ 0 '^PASS: ' --config=release $db prog
case_ 1 '^FAIL: ' --config=MINSIZEREL $db nopie
case_ 77 '^SKIP: ' --config=debug $db libmixed.a
case_ 77 '^SKIP: ' --config= $db libmixed.a
case_ 77 '^SKIP: ' --harden=off $db libmixed.a
case_ 77 '^SKIP: ' --sanitize=address $db libmixed.a

if [ $failed -gt 0 ]; then
  echo "FAIL: $failed case(s)"
  exit 1
fi
echo "PASS: every case"

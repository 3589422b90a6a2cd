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
for name in hardened plain unfortified stale stray; do
  printf '#include <string.h>\nint %s_copy(const char *text) { char buffer[16]; strcpy(buffer, text); return buffer[0]; }\n' "$name" >"$name.c"
done
printf 'int hardened_copy(const char *text);\nint main(void) { return hardened_copy("a"); }\n' >main.c
printf 'int hardened_copy(const char *text);\nint plain_copy(const char *text);\nint main(void) { return hardened_copy("a") + plain_copy("b"); }\n' >mixedmain.c

# compile <object> <source> <flags the database records> [<flags really given>]
entries=()
compile() {
  local object=$1 source=$2 recorded=$3 given=${4:-$3}
  gcc $given -o "$object" -c "$source" || { echo "FAIL: could not compile $source"; exit 1; }
  entries+=("{
  \"directory\": \"$dir\",
  \"command\": \"/usr/bin/gcc $recorded -o $object -c $source\",
  \"file\": \"$dir/$source\"
}")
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

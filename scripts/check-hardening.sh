#!/usr/bin/env bash
# Checks that programs and static libraries were built hardened, as Debian's
# build flags build a package: for a program or shared library, relocations
# read-only from the start (a GNU_RELRO segment and BIND_NOW, from
# -Wl,-z,relro -Wl,-z,now), a stack protector (__stack_chk_fail imported, from
# -fstack-protector-strong) and fortified functions (some __*_chk imported,
# from -D_FORTIFY_SOURCE=2 with optimisation); for a static library (.a) the
# last two, as references its objects make. Says what each file lacks.
#
#   check-hardening.sh [--config=<build type>] [--sanitize=<sanitizers>] [--harden=ON|OFF] file...
#
# The options say how the build was configured: a Debug build, a sanitizer
# build or one with KORVEL_HARDEN off is not hardened, and the check is
# skipped (status 77) with the reason.
set -uo pipefail
config=RelWithDebInfo; sanitize=""; harden=ON
while [ $# -gt 0 ]; do
  case "$1" in
    --config=*) config="${1#*=}" ;;
    --sanitize=*) sanitize="${1#*=}" ;;
    --harden=*) harden="${1#*=}" ;;
    --) shift; break ;;
    -*) echo "usage: $0 [--config=<build type>] [--sanitize=<sanitizers>] [--harden=ON|OFF] file..." >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
case "$config" in
  RelWithDebInfo|Release|MinSizeRel) ;;
  *) echo "SKIP: a ${config:-plain} build is not hardened: fortification needs an optimised build (RelWithDebInfo, Release, MinSizeRel)"; exit 77 ;;
esac
if [ -n "$sanitize" ]; then
  echo "SKIP: a sanitizer build ($sanitize) is not hardened: the sanitizers check these faults themselves"
  exit 77
fi
case "$harden" in
  OFF|0|FALSE|NO|off|false|no) echo "SKIP: the build was configured with -DKORVEL_HARDEN=OFF"; exit 77 ;;
esac
[ $# -gt 0 ] || { echo "usage: $0 [options] file..." >&2; exit 2; }

missing=0
lacks() { echo "FAIL: $1: $2"; missing=$((missing + 1)); }
for file in "$@"; do
  [ -f "$file" ] || { lacks "$file" "no such file (was it built?)"; continue; }
  case "$file" in
    *.a)
      # Objects of a static library: what they call from outside.
      undefined=$(nm --undefined-only "$file" 2>/dev/null | awk '$1 == "U" { print $2 }' | sort -u)
      ;;
    *)
      undefined=$(nm -D --undefined-only "$file" 2>/dev/null | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u)
      dynamic=$(readelf -d "$file" 2>/dev/null)
      echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' ||
        lacks "$file" "relocations are bound lazily (no BIND_NOW in readelf -d): not linked with -Wl,-z,now"
      readelf -lW "$file" 2>/dev/null | grep -q GNU_RELRO ||
        lacks "$file" "no read-only relocations (no GNU_RELRO segment in readelf -l): not linked with -Wl,-z,relro"
      ;;
  esac
  echo "$undefined" | grep -qx '__stack_chk_fail' ||
    lacks "$file" "no stack protector (__stack_chk_fail is not imported): not compiled with -fstack-protector-strong"
  echo "$undefined" | grep -Eqx '__[A-Za-z0-9_]+_chk' ||
    lacks "$file" "no fortified functions (no __*_chk is imported): not compiled with -D_FORTIFY_SOURCE=2 and optimisation"
done
if [ $missing -gt 0 ]; then
  echo "FAIL: $missing hardening mark(s) missing"
  exit 1
fi
echo "PASS: $# file(s) hardened: $*"

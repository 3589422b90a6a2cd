#!/usr/bin/env bash
# Builds the Debian package from the build folder and reads it back: the
# program, its command, desktop entry, icons, manual page, copyright and
# changelog are in it, its dependencies are the ones dpkg-shlibdeps found for
# the program's libraries, it recommends what opens addresses and folders,
# and lintian finds no error in it (its warnings are printed) and, among its
# informational tags too, nothing that says the program is not hardened.
#
#   debian-package.sh <build dir> <work dir>
set -uo pipefail
build="$1"; work="$2"
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -20 "$work/cpack.log")"
package=$(ls "$work"/ovantis_*.deb 2>/dev/null)
[ "$(echo "$package" | wc -w)" -eq 1 ] || fail "no single package in $work: $(ls "$work")"

dpkg-deb -c "$package" >"$work/contents"
for path in ./usr/bin/ovantis ./usr/lib/ovantis/Ovantis ./usr/lib/ovantis/skin/Sunvale.png ./usr/lib/ovantis/restart \
  ./usr/share/applications/ovantis.desktop ./usr/share/icons/hicolor/48x48/apps/ovantis.png \
  ./usr/share/icons/hicolor/scalable/apps/ovantis.svg ./usr/share/man/man1/ovantis.1.gz \
  ./usr/share/doc/ovantis/copyright ./usr/share/doc/ovantis/changelog.gz; do
  grep -q " $path\( ->.*\)\?\$" "$work/contents" || fail "$path is not in the package"
done
depends=$(dpkg-deb -f "$package" Depends)
for library in libqt6webenginecore6 libqt6widgets6 libjsoncpp25 libcurl4 libc6; do
  echo "$depends" | grep -q "\b$library\b" || fail "Depends lacks $library: $depends"
done
# Every opened address and folder needs xdg-open.
recommends=$(dpkg-deb -f "$package" Recommends)
echo "$recommends" | grep -q "\bxdg-utils\b" || fail "Recommends lacks xdg-utils: $recommends"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
# lintian ends non-zero on an error and when it cannot read the package.
lintian -I "$package" >"$work/lintian.log" 2>&1
status=$?
grep '^[EW]: ' "$work/lintian.log"
[ $status -eq 0 ] && ! grep -q '^E: ' "$work/lintian.log" ||
  fail "lintian ended with $status: $(grep -v '^[WINPX]: ' "$work/lintian.log")"
# The hardening tags are informational; a package of an optimised build
# (the default) carries none of them.
! grep -q ' hardening-' "$work/lintian.log" ||
  fail "the package is not hardened (was the build a Debug or sanitizer one?): $(grep ' hardening-' "$work/lintian.log")"
echo "PASS: $(basename "$package"), Depends: $depends, lintian: $(grep -c '^W: ' "$work/lintian.log") warnings"

#!/usr/bin/env bash
# Starts the real program as root with the web engine's sandbox on, where it
# must say that it does not run as root and end with status 1: without a
# display, on a display where nothing listens, on an X server that refuses it
# (sudo without the user's X cookie), and with a Wayland display that is not
# there. None of these may end in the toolkit's abort. Run by another user, the
# program runs as root in a user namespace of its own.
#
#   root-start.sh <build dir> <work dir>
set -uo pipefail
build="$1"; work="$2"
program="$build/client/Ovantis"
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  unshare -r true 2>/dev/null || { echo "SKIP: not root and no user namespace here"; exit 77; }
  as_root=(unshare -r --)
fi
rm -rf "$work"; mkdir -p "$work/home" "$work/runtime"; chmod 700 "$work/runtime"

failed=0
fail() { echo "FAIL [$1]: $2"; failed=1; }

# A display number that no X server uses.
free_display() {
  local n=$1
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix; do
    n=$((n + 1))
  done
  echo "$n"
}

# run_case NAME VARIABLE=VALUE...: the program, with the sandbox on and the
# platform its own choice, must end with status 1 after saying why. The bound
# is for a hang (a box nobody can answer), not for speed.
run_case() {
  local name="$1"; shift
  local out="$work/$name.out"
  timeout 60 "${as_root[@]}" env -u QT_QPA_PLATFORM -u QTWEBENGINE_DISABLE_SANDBOX -u DISPLAY -u WAYLAND_DISPLAY \
    -u XAUTHORITY QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    "$@" "$program" </dev/null >"$out" 2>&1
  local status=$?
  [ $status -eq 1 ] || fail "$name" "ended with $status: $(cat "$out")"
  grep -q "does not run as root" "$out" || fail "$name" "did not say why: $(cat "$out")"
  ! grep -q "Reinstalling" "$out" || fail "$name" "printed the toolkit's advice: $(cat "$out")"
}

run_case no-display
unused=$(free_display 90)
run_case unused-display DISPLAY=":$unused"
run_case unused-wayland-display WAYLAND_DISPLAY="korvel-none-$$"

# An X server that wants a cookie the program does not have.
refusing=$(free_display $((unused + 1)))
: >"$work/server-auth"
xauth -f "$work/server-auth" add ":$refusing" . "$(mcookie)" || { echo "FAIL: xauth"; exit 1; }
"${as_root[@]}" Xvfb ":$refusing" -auth "$work/server-auth" -nolisten tcp 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$refusing" ] && break; sleep 0.1; done
if [ -e "/tmp/.X11-unix/X$refusing" ]; then
  run_case refusing-display DISPLAY=":$refusing" XAUTHORITY="$work/no-such-cookie"
else
  fail refusing-display "Xvfb did not start: $(cat "$work/xvfb.log")"
fi

[ $failed -eq 0 ] || exit 1
echo "PASS: as root with the sandbox on, status 1 without a display, on an unused X and Wayland display and on an X server that refuses it"

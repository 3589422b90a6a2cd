#!/usr/bin/env bash
# Installs the build into a prefix that the user cannot write and uses it as
# that user would, on a virtual X server, started through bin/ with a home of
# its own: with no settings at all a box names the settings file in the home
# and the program ends with status 1; with the stand-in's settings in the
# home it signs in, logs out (the installed restart helper starts it again
# from its own folder) to the login window and signs in again, every window
# with the window class the desktop entry names; the user's picture, given
# as data or downloaded, is kept in the home; and only one config and one data folder of the program exist.
# Run as root it also checks that the program, started as root, says in a box
# that it does not run as root and ends with status 1, and without a display
# says so on standard error.
#
# As root the user is an unused user id without an account (setpriv); as
# anyone else it is the caller, with the installed tree made read-only.
#
#   installed-as-user.sh <source dir> <build dir> <work dir>
set -uo pipefail
src="$1"; build="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"

# The user's part lives where any user id can reach it.
box=$(mktemp -d "${TMPDIR:-/tmp}/ovantis-user.XXXXXX") || { echo "FAIL: no temporary folder"; exit 1; }
chmod 755 "$box"
prefix="$box/prefix"; home="$box/home"
program_link="$prefix/bin/ovantis"

pids=()
program=""
owned_by_user() { # the pids of processes the user runs, or of the installed program
  local p
  for p in /proc/[0-9]*; do
    if [ -n "$program" ] && [ "$(readlink "$p/exe" 2>/dev/null)" = "$program" ]; then echo "${p#/proc/}"; continue; fi
    [ -n "${uid:-}" ] && [ "$(stat -c %u "$p" 2>/dev/null)" = "$uid" ] && echo "${p#/proc/}"
  done
}
cleanup() {
  exec 7>&- 2>/dev/null
  local p
  for p in $(owned_by_user); do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for p in $(owned_by_user); do kill -9 "$p" 2>/dev/null; done
  chmod -R u+w "$box" 2>/dev/null
  rm -rf "$box"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $f (last lines)"; grep -v '^strName\|ssl_client_socket\|^$' "$f" | tail -25; }; done
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install: $(tail -5 "$work/install.log")"
program=$(readlink -f "$program_link")
folder=$(dirname "$program")
[ -x "$program" ] || fail "no program behind $program_link"
entry="$prefix/share/applications/ovantis.desktop"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wm_class" ] || fail "the desktop entry names no StartupWMClass"

mkdir -p "$home" "$box/runtime" "$box/tmp"
chmod 700 "$box/runtime"
if [ "$(id -u)" -eq 0 ]; then
  uid=$((61000 + $$ % 3000))
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  chown -R "$uid:$uid" "$home" "$box/runtime" "$box/tmp"
  chmod -R go-w "$prefix"
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
else
  uid=""
  chmod -R a-w "$prefix"
  as_user=()
fi
stamp="$work/stamp"; : >"$stamp"

fdfile="$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 300); do [ -s "$fdfile" ] && break; sleep 0.1; done
[ -s "$fdfile" ] || fail "Xvfb did not start"
display=":$(head -n1 "$fdfile")"

# What a desktop session gives a user; the standard folders are left to
# their defaults below the home.
user_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER=ovantis-test LANG=C.UTF-8
  XDG_RUNTIME_DIR="$box/runtime" TMPDIR="$box/tmp" DISPLAY="$display" QT_QPA_PLATFORM=xcb
  QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE=1)
# The web engine's sandbox needs user namespaces; where the machine gives a
# user none, the run goes on without the sandbox.
if ! "${as_user[@]}" unshare -Ur true 2>/dev/null; then
  echo "note: no user namespaces for the user here; the web engine runs without its sandbox"
  user_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
fi
# (Started in the background without a function around it: $! is then the
# program itself, whose windows carry its process id.)
run_as_user() { "${as_user[@]}" "${user_env[@]}" "$@"; }
[ -z "$uid" ] || ! run_as_user sh -c ": >'$folder/probe'" 2>/dev/null || fail "the user can write the program's folder"

# window_of PID SECONDS: a visible window of that process (the first one).
window_of() {
  local deadline=$((SECONDS + $2)) w
  while [ $SECONDS -lt $deadline ]; do
    w=$(DISPLAY="$display" xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -n1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.3
  done
  return 1
}
# ends_with PID STATUS SECONDS: the process ends within the time with that status.
ends_with() {
  local deadline=$((SECONDS + $3))
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && return 2
    sleep 0.2
  done
  wait "$1"
  local status=$?
  [ $status -eq "$2" ] || { echo "status $status"; return 1; }
}
# press_return WINDOW: the box's default button, as a user would press it.
press_return() { DISPLAY="$display" xdotool windowfocus --sync "$1" key Return; }
class_of() { DISPLAY="$display" xprop -id "$1" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "\(.*\)", "\(.*\)"$/\2/p'; }

# Root: a box, then status 1; without a display, a line on standard error.
if [ -n "$uid" ]; then
  root_env=(env -i PATH=/usr/bin:/bin HOME="$box/root-home" TMPDIR="$work" QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu)
  "${root_env[@]}" timeout 30 "$program_link" >"$work/root-headless.log" 2>&1
  status=$?
  [ $status -eq 1 ] || fail "as root without a display the program ended with $status"
  grep -q "does not run as root" "$work/root-headless.log" || fail "as root without a display it did not say why"
  "${root_env[@]}" DISPLAY="$display" QT_QPA_PLATFORM=xcb "$program_link" >"$work/root.log" 2>&1 &
  root_run=$!
  pids+=($root_run)
  w=$(window_of $root_run 30) || fail "as root no box came"
  grep -q "does not run as root" "$work/root.log" || fail "as root it did not say why"
  press_return "$w"
  ends_with $root_run 1 20 || fail "as root the box did not end the program with status 1"
  [ -z "$(ls -A "$work/root-home" 2>/dev/null)" ] || fail "as root it wrote into the home: $(ls -A "$work/root-home")"
fi

# No settings anywhere: the box names the file in the home; OK ends the
# program with status 1.
settings="$home/.config/Ovantis/LocalSetting.json"
"${as_user[@]}" "${user_env[@]}" "$program_link" >"$work/first-start.log" 2>&1 &
first=$!
pids+=($first)
deadline=$((SECONDS + 90))
until grep -q "Settings error" "$work/first-start.log"; do
  kill -0 $first 2>/dev/null || fail "the first start ended without the settings box"
  [ $SECONDS -ge $deadline ] && fail "no settings box within 90 s"
  sleep 0.3
done
grep -qF "$settings, which does not exist" "$work/first-start.log" || fail "the box does not name $settings"
grep -qF '{"url": {"Domain": ' "$work/first-start.log" || fail "the box does not say what the file must hold"
w=$(window_of $first 30) || fail "no settings box on the display"
press_return "$w"
ends_with $first 1 30 || fail "after the settings box the program did not end with status 1"
[ ! -e "$settings" ] || fail "the first start wrote $settings"

# The stand-in's settings in the home, as a user would put them there.
mkfifo "$work/actions"
exec 7<>"$work/actions"
run_as_user mkdir -p "$(dirname "$settings")"
"$build/testing/service/korvel_service_standin" --settings "$settings" <"$work/actions" >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/standin.log" && break; sleep 0.1; done
grep -q '^ready' "$work/standin.log" || fail "the stand-in did not start"
[ -z "$uid" ] || chown "$uid:$uid" "$settings"

. "$src/client/tests/e2e/standin-marks.sh"
# check_class PID WHAT: the process's window has the entry's window class.
check_class() {
  local w class
  w=$(window_of "$1" 30) || fail "no window of the $2"
  class=$(class_of "$w")
  [ "$class" = "$wm_class" ] || fail "the $2's window class is '$class', the desktop entry says '$wm_class'"
}

"${as_user[@]}" "${user_env[@]}" "$program_link" >"$work/client.log" 2>&1 &
client=$!
pids+=($client)
wait_for 1 "mark login-shown" 90
check_class $client "login window"
act login
wait_for 1 "mark main-shown" 60
check_class $client "main window"

# The user's picture is kept in the user's data folder and the program's
# folder is left as installed.
picture="$home/.local/share/Ovantis/skin/UserDefined.jpg"
png=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVQI12P4z8AAAAMBAQAY3Y2wAAAAAElFTkSuQmCC
act UserPixUpdate "data:image/png;base64,$png"
for _ in $(seq 100); do [ -s "$picture" ] && break; sleep 0.2; done
[ -s "$picture" ] || fail "the user's picture was not kept in $picture"
# The same for a picture the program downloads.
rm -f "$picture"
act UserPixUpdate "$(sed -n 's/^stand-in: user picture //p' "$work/standin.log")"
for _ in $(seq 100); do [ -s "$picture" ] && break; sleep 0.2; done
cmp -s "$picture" <(echo "$png" | base64 -d) || fail "the downloaded picture was not kept in $picture"

# Log out: the installed restart helper starts the program from its own
# folder, which reads the same settings and shows the login window again.
act Logout
ends_with $client 0 60 || fail "after Log out the program did not end with status 0"
wait_for 2 "mark login-shown" 90
restarted=""
for p in $(owned_by_user); do
  [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$program" ] && restarted=$p
done
[ -n "$restarted" ] || fail "no restarted program runs"
check_class "$restarted" "restarted login window"
grep -q "Settings error" "$work/client.log" && fail "the restarted program did not find the settings"
act login
wait_for 2 "mark main-shown" 60
act Quit '{"askBeforeQuit":false}'
deadline=$((SECONDS + 60))
while kill -0 "$restarted" 2>/dev/null; do
  [ $SECONDS -ge $deadline ] && fail "the restarted program did not end after Quit"
  sleep 0.2
done

# One config and one data folder of the program, whatever name started it.
[ "$(ls -A "$home/.config")" = "Ovantis" ] || fail "config folders: $(ls -A "$home/.config")"
[ "$(ls -A "$home/.local/share")" = "Ovantis" ] || fail "data folders: $(ls -A "$home/.local/share")"
others=$(find "$home" -iname ovantis ! -name Ovantis)
[ -z "$others" ] || fail "folders of another name: $others"
changed=$(find "$prefix" -newer "$stamp")
[ -z "$changed" ] || fail "the program's folder changed: $changed"
echo "PASS: as a user: settings box names $settings; sign in, Log out, sign in again; one identity and its folders"

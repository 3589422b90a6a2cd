#!/usr/bin/env bash
# Runs the real program under Xvfb against the local stand-in of the service,
# through the README's run command: the login window shows, a sign-in reaches
# the main window, a second start is refused while it runs, a logout brings
# the login window back through the restart helper, and a quit ends it all.
# The login and main windows are grabbed to PNG files in the work folder,
# and a grab with too few colours (a blank window) fails the run.
#
#   program-end-to-end.sh <source dir> <build dir> <work dir>
set -uo pipefail
src="$1"; build="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
name="Ovantis-e2e-$$"
prog="$work/prog"
grab() { # <out.png>: the whole screen, failing when it is (nearly) one colour
  "$build/testing/desktop/korvel_screen_grab" "$1" && "$build/testing/service/korvel_image_colours" "$1" 32
}
fail() { echo "FAIL: $*"; echo "--- stand-in"; cat "$work/standin.log"; echo "--- client (last lines)"; grep -v '^strName\|ssl_client_socket\|^$' "$work/client.log" | tail -40; exit 1; }

pids=()
cleanup() {
  exec 7>&- 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # The clients this run started (also the one the restart helper started).
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$prog/$name" ] && kill "${p#/proc/}" 2>/dev/null
  done
}
trap cleanup EXIT

fdfile="$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
[ -s "$fdfile" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$fdfile")"

# Everything the client writes stays in the work folder.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
export OVANTIS_RESTART_LOG="$work/restart.log" OVANTIS_RESTART_OUTPUT="$work/restarted.log"
mkfifo "$work/actions"
exec 7<>"$work/actions"

KORVEL_SKIP_BUILD=1 KORVEL_BUILD_DIR="$build" KORVEL_RUN_DIR="$prog" KORVEL_PROGRAM_NAME="$name" \
  KORVEL_STANDIN_INPUT="$work/actions" KORVEL_STANDIN_LOG="$work/standin.log" \
  bash "$src/scripts/run-client.sh" >"$work/client.log" 2>&1 &
runner=$!
pids+=($runner)

wait_for() { # <count> <line> <seconds>
  local deadline=$((SECONDS + $3))
  local seen
  while :; do
    seen=$(grep -c "^$2\$" "$work/standin.log" 2>/dev/null); [ "${seen:-0}" -ge "$1" ] && break
    [ $SECONDS -ge $deadline ] && fail "no '$2' (#$1) within $3 s"
    sleep 0.2
  done
}
act() { echo "$*" >&7; }

wait_for 1 "mark login-shown" 90
sleep 1
grab "$work/login.png" || fail "the login window looks blank"

act login
wait_for 1 "mark main-shown" 60
sleep 2
grab "$work/main.png" || fail "the main window looks blank"

# A second start while the first runs is refused at once, with exit code 0.
second_start=$SECONDS
timeout 20 env OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE=1 "$prog/$name" >"$work/second.out" 2>"$work/second.err"
status=$?
[ $status -eq 0 ] || fail "the second start exited with $status"
grep -q "^$name already running\.\$" "$work/second.err" || fail "the second start did not say it is running"
[ $((SECONDS - second_start)) -le 5 ] || fail "the second start took too long"

# Logout: this process ends, the restart helper starts a new one, which shows the login window again.
act Logout
for _ in $(seq 300); do kill -0 $runner 2>/dev/null || break; [ -s "$work/restart.log" ] && break; sleep 0.1; done
grep -qx restart "$work/restart.log" || fail "logout did not start the restart helper with 'restart'"
wait_for 2 "mark login-shown" 90
act login
wait_for 2 "mark main-shown" 60

# The restarted copy took the single-instance name over once the first was gone.
timeout 20 "$prog/$name" >/dev/null 2>"$work/third.err"
grep -q "already running" "$work/third.err" || fail "a start beside the restarted copy was not refused"

act Quit '{"askBeforeQuit":false}'
deadline=$((SECONDS + 30))
while kill -0 $runner 2>/dev/null; do
  [ $SECONDS -ge $deadline ] && fail "the client did not end after Quit"
  sleep 0.2
done
wait $runner; status=$?
[ $status -eq 0 ] || fail "the run command exited with $status"
grep -qx norestart "$work/restart.log" || fail "quit did not start the restart helper with 'norestart'"
grep -q '"askBeforeQuit" : false' "$prog/LocalSetting.json" || fail "quit did not store askBeforeQuit"
echo "PASS: login, main window, second start refused, logout and login again, quit"

#!/usr/bin/env bash
# Runs the real program under Xvfb against the local stand-in of the service,
# through the README's run command: the login window shows, a sign-in reaches
# the main window, which then sleeps while idle, a second start is refused
# while it runs (of the program and of the run command), a logout brings the
# login window back through the restart helper and leaves nothing of the old
# copy behind, and a quit ends it all.
# The login and main windows are grabbed to PNG files in the work folder,
# and a grab with too few colours (a blank window) fails the run.
#
#   program-end-to-end.sh <source dir> <build dir> <work dir>
set -uo pipefail
src="$1"; build="$2"; work="$3"
name="Ovantis-e2e-$$"
. "$src/client/tests/e2e/run-on-display.sh"

wait_for 1 "mark login-shown" 90
sleep 1
grab "$work/login.png" || fail "the login window looks blank"

act login
wait_for 1 "mark main-shown" 60
sleep 2
grab "$work/main.png" || fail "the main window looks blank"

# Idle, the main thread sleeps: its voluntary context switches over a few
# seconds count its wake-ups (timers, events it did not need). The page stops
# asking the stand-in for actions meanwhile.
client=$(clients)
[ "$(echo "$client" | wc -w)" -eq 1 ] || fail "expected one client, found: $client"
idle_seconds=10
act rest $((idle_seconds + 5))
wait_for 1 "mark did-rest" 30
sleep 1
before=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$client/task/$client/status")
sleep $idle_seconds
after=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$client/task/$client/status")
wakeups=$((after - before))
echo "idle main thread: $wakeups wake-ups in $idle_seconds s"
[ $wakeups -lt $((5 * idle_seconds)) ] || fail "the idle main thread woke $wakeups times in $idle_seconds s"

# A second start while the first runs is refused, with exit code 0, and ends
# by itself. Loading the program's libraries alone can take several seconds
# on a busy machine with a cold disk cache (just after a build), so the bound
# only tells "ended on its own" from "ran on as a second copy".
second_start=$SECONDS
timeout 60 env OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE=1 "$prog/$name" >"$work/second.out" 2>"$work/second.err"
status=$?
[ $status -eq 0 ] || fail "the second start exited with $status"
grep -q "^$name already running\.\$" "$work/second.err" || fail "the second start did not say it is running"
[ $((SECONDS - second_start)) -le 30 ] || fail "the second start took $((SECONDS - second_start)) s"

# A second start of the run command brings the running client forward: no
# second stand-in, no rewritten settings.
settings_before=$(stat -c '%i %Y %s' "$prog/LocalSetting.json")
standins_before=$(pgrep -fc "korvel_service_standin --settings $prog/LocalSetting.json")
timeout 60 bash "$src/scripts/run-client.sh" >"$work/second-run.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "the second run command exited with $status: $(cat "$work/second-run.out")"
grep -q "already runs" "$work/second-run.out" || fail "the second run command did not notice the client: $(cat "$work/second-run.out")"
[ "$(pgrep -fc "korvel_service_standin --settings $prog/LocalSetting.json")" = "$standins_before" ] ||
  fail "the second run command started another stand-in"
[ "$(stat -c '%i %Y %s' "$prog/LocalSetting.json")" = "$settings_before" ] || fail "the second run command rewrote the settings"
[ "$(clients)" = "$client" ] || fail "the second run command changed the running clients: $(clients)"

# Logout: this process ends, the restart helper starts a new one, which shows
# the login window again; the old copy's whole family (its web engine's
# processes too) is gone within a few seconds.
old_family=$(family "$client")
act Logout
for _ in $(seq 600); do kill -0 $runner 2>/dev/null || break; [ -s "$work/restart.log" ] && break; sleep 0.1; done
grep -qx restart "$work/restart.log" || fail "logout did not start the restart helper with 'restart'"
wait_for 2 "mark login-shown" 90
deadline=$((SECONDS + 10))
while :; do
  left=""
  for p in $old_family; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
  [ -z "$left" ] && break
  [ $SECONDS -ge $deadline ] && fail "after logout the old client's processes still run:$(for p in $left; do echo; tr '\0' ' ' <"/proc/$p/cmdline" | cut -c1-160; done)"
  sleep 0.2
done
[ -s "$prog/client.log" ] || fail "the restarted client wrote nothing to the run folder's client.log"
act login
wait_for 2 "mark main-shown" 60

# The restarted copy took the single-instance name over once the first was gone.
timeout 60 "$prog/$name" >/dev/null 2>"$work/third.err"
grep -q "already running" "$work/third.err" || fail "a start beside the restarted copy was not refused"

quit_client; status=$?
[ $status -eq 0 ] || fail "the run command exited with $status"
grep -qx norestart "$work/restart.log" || fail "quit did not start the restart helper with 'norestart'"
grep -q '"askBeforeQuit" : false' "$prog/LocalSetting.json" || fail "quit did not store askBeforeQuit"
echo "PASS: login, main window, second start refused, logout and login again, quit"

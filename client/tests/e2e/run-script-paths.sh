#!/usr/bin/env bash
# The run command with a run folder it is not given as the kernel names it:
# through a symbolic link (as from a symlinked checkout) or relative to the
# folder it starts in. After a logout it still finds the client that the
# restart helper started: the helper's client starts from the run folder,
# writes to its client.log and loads its pages from the stand-in, which keeps
# serving while that client runs; once the client ends, the run command ends.
#
#   run-script-paths.sh <source dir> <build dir> <work dir> linked|relative
set -uo pipefail
src="$1"; build="$2"; work="$3"; how="$4"
name="Ovantis-paths-$$"
prepare_run() {
  case "$how" in
    linked) ln -s . "$work/link"; run_dir="$work/link/prog" ;;
    relative) run_dir=prog; run_from="$work" ;;
    *) echo "FAIL: unknown kind of run folder '$how'"; exit 1 ;;
  esac
}
. "$src/client/tests/e2e/run-on-display.sh"

wait_for 1 "mark login-shown" 90
act login
wait_for 1 "mark main-shown" 60
first=$(clients)
act Logout
wait_for 2 "mark login-shown" 90
# Once the first copy has ended, the run command looks for the restarted one
# and says so; it must not end (and stop the stand-in) instead.
deadline=$((SECONDS + 90))
until grep -q "the client was started again" "$work/client.log"; do
  kill -0 $runner 2>/dev/null || fail "the run command ended under the restarted client"
  [ $SECONDS -ge $deadline ] && fail "the run command did not notice the restarted client"
  sleep 0.2
done
act login
wait_for 2 "mark main-shown" 60
[ -s "$prog/client.log" ] || fail "the restarted client wrote nothing to the run folder's client.log"
restarted=$(clients)
[ -n "$restarted" ] && [ "$restarted" != "$first" ] || fail "no restarted client runs (before: $first, now: $restarted)"

# The run command ends with the last client of its folder.
kill $restarted
deadline=$((SECONDS + 30))
while kill -0 $runner 2>/dev/null; do
  [ $SECONDS -ge $deadline ] && fail "the run command did not end after its last client"
  sleep 0.2
done
echo "PASS: a $how run folder: the restarted client found and served, the run command ends after it"

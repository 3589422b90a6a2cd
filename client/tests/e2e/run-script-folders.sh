#!/usr/bin/env bash
# The run command's own files, without a display: a run folder it cannot
# write is reported as such (what and where) before anything starts, and the
# stand-in keeps a settings file that does not parse aside and writes its own
# for the user alone.
#
#   run-script-folders.sh <source dir> <build dir> <work dir>
set -uo pipefail
src="$1"; build="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

# A settings file that does not parse.
run="$work/broken"
mkdir -p "$run"
printf '{"url": {"Domain": ' >"$run/LocalSetting.json"
chmod 644 "$run/LocalSetting.json"
"$build/testing/service/korvel_service_standin" --settings "$run/LocalSetting.json" </dev/null >"$work/standin.log" 2>&1 &
standin=$!
trap 'kill $standin 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q '^ready' "$work/standin.log" && break; sleep 0.1; done
grep -q '^ready' "$work/standin.log" || fail "the stand-in did not start: $(cat "$work/standin.log")"
kill $standin
aside=$(ls "$run"/LocalSetting.json.broken-* 2>/dev/null)
[ "$(echo "$aside" | wc -w)" -eq 1 ] || fail "the broken settings were not kept aside: $(ls "$run")"
[ "$(cat "$aside")" = '{"url": {"Domain": ' ] || fail "the kept file changed: $(cat "$aside")"
grep -q "kept as $aside" "$work/standin.log" || fail "the stand-in did not say where it kept the file"
[ "$(stat -c %a "$run/LocalSetting.json")" = 600 ] || fail "new settings are mode $(stat -c %a "$run/LocalSetting.json")"
grep -q '"Domain": "127.0.0.1:' "$run/LocalSetting.json" || fail "new settings do not name the stand-in"

# A run folder on a read-only file system, holding the program of an earlier
# run (the same file as the build's). As root only a read-only mount stops a
# write, so the check runs in a mount namespace of its own.
ro="$work/read-only"
mkdir -p "$ro"
ln -f "$build/client/Ovantis" "$ro/Ovantis" 2>/dev/null || cp "$build/client/Ovantis" "$ro/Ovantis"
run_readonly() {
  local command="env -u DISPLAY -u WAYLAND_DISPLAY KORVEL_SKIP_BUILD=1 KORVEL_BUILD_DIR='$build' \
    KORVEL_RUN_DIR='$ro' bash '$src/scripts/run-client.sh'"
  if [ "$(id -u)" -ne 0 ]; then
    chmod 555 "$ro"
    bash -c "$command"
    local status=$?
    chmod 755 "$ro"
    return $status
  fi
  unshare -m bash -c "mount --bind '$ro' '$ro' && mount -o remount,bind,ro '$ro' || exit 99; $command"
}
run_readonly >"$work/read-only.out" 2>&1
status=$?
if [ $status -eq 99 ]; then
  echo "SKIP: no read-only mount here"
else
  [ $status -eq 1 ] || fail "a read-only run folder ended with $status: $(cat "$work/read-only.out")"
  grep -q "cannot set up the run folder $ro" "$work/read-only.out" ||
    fail "a read-only run folder was not named: $(cat "$work/read-only.out")"
  grep -q "same file" "$work/read-only.out" && fail "the copy's error leaked: $(cat "$work/read-only.out")"
  grep -q "virtual X server\|stand-in" "$work/read-only.out" && fail "it went on: $(cat "$work/read-only.out")"
fi
echo "PASS: broken settings kept aside, new ones the user's alone; a read-only run folder reported"

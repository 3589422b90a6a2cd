#!/usr/bin/env bash
# The run command's own files, without a display: a run folder it cannot
# write is reported as such (what and where) before anything starts, and the
# stand-in keeps a settings file that does not parse aside and writes its own
# for the user alone; started without HOME, it takes the user's home from the
# password database, for the build and for the client, and a user id without
# a home there is told what it lacks.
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
# Without HOME, through the build step, in a build folder of stand-ins: the
# build commands only record what they were given, the program records its
# HOME, and the stand-in of the service is ready at once.
fake="$work/fake-build"
mkdir -p "$fake/client/skin" "$fake/testing/service" "$work/commands" "$work/no-home-run"
: >"$fake/build.ninja"
: >"$fake/client/bg.png"
printf '#!/bin/sh\necho "$HOME" >"$(dirname "$0")/home"\n' >"$fake/client/Ovantis"
printf '#!/bin/sh\nexit 0\n' >"$fake/testing/service/restart"
printf '#!/bin/sh\necho ready\nexec sleep 30\n' >"$fake/testing/service/korvel_service_standin"
printf '#!/bin/sh\necho "CCACHE_DIR=$CCACHE_DIR $*" >>"%s/cmake.log"\n' "$work" >"$work/commands/cmake"
printf '#!/bin/sh\necho "install ok installed"\n' >"$work/commands/dpkg-query"
chmod +x "$fake/client/Ovantis" "$fake/testing/service/"* "$work/commands/"*
timeout 30 env -u HOME -u XDG_CACHE_HOME -u CCACHE_DIR PATH="$work/commands:$PATH" DISPLAY=:none \
  KORVEL_BUILD_DIR="$fake" KORVEL_RUN_DIR="$work/no-home-run" bash "$src/scripts/run-client.sh" >"$work/no-home.out" 2>&1
status=$?
home=$(getent passwd "$(id -u)" | cut -d: -f6)
[ $status -eq 0 ] || fail "a start without HOME ended with $status: $(cat "$work/no-home.out")"
grep -q "^CCACHE_DIR=$home/.cache/korvel-ccache --build" "$work/cmake.log" ||
  fail "the build did not use the home's cache: $(cat "$work/cmake.log")"
[ "$(cat "$work/no-home-run/home" 2>/dev/null)" = "$home" ] ||
  fail "the client's HOME was '$(cat "$work/no-home-run/home" 2>/dev/null)', not $home"

# Without HOME as a user id that has no entry in the password database: no
# home to take, so it says what it lacks and starts nothing. As root the user
# id comes from setpriv; otherwise from a user namespace that maps this user
# to it. That user may not enter the checkout or the build folder (a checkout
# in root's home is its owner's alone), so it gets a copy of the run command
# and of the stand-in build in a folder of its own that anyone can enter.
nobody=$((62000 + $$ % 3000))
while getent passwd "$nobody" >/dev/null || getent group "$nobody" >/dev/null; do nobody=$((nobody + 1)); done
box=$(mktemp -d "${TMPDIR:-/tmp}/korvel-no-entry.XXXXXX") || fail "no temporary folder"
trap 'kill $standin 2>/dev/null; rm -rf "$box"' EXIT
mkdir -p "$box/scripts"
cp "$src/scripts/run-client.sh" "$src/scripts/install-deps.sh" "$box/scripts/"
cp -r "$fake" "$box/fake-build"
cp -r "$work/commands" "$box/commands"
: >"$box/cmake.log"
sed -i "s|$work/cmake.log|$box/cmake.log|" "$box/commands/cmake"
chmod -R a+rX "$box"
chmod 666 "$box/cmake.log"
no_entry=(env -u HOME -u XDG_CACHE_HOME -u CCACHE_DIR PATH="$box/commands:$PATH" DISPLAY=:none
  KORVEL_BUILD_DIR="$box/fake-build" KORVEL_RUN_DIR="$box/no-entry-run" bash "$box/scripts/run-client.sh")
if [ "$(id -u)" -eq 0 ]; then
  as_nobody=(setpriv --reuid="$nobody" --regid="$nobody" --clear-groups --)
else
  as_nobody=(unshare --user --map-user="$nobody" --map-group="$nobody" --)
fi
if ! "${as_nobody[@]}" true 2>/dev/null; then
  echo "SKIP: no way to run as user id $nobody here"
else
  (cd "$box" && timeout 30 "${as_nobody[@]}" "${no_entry[@]}") >"$work/no-entry.out" 2>&1
  status=$?
  [ $status -eq 1 ] || fail "a start without HOME as user id $nobody ended with $status: $(cat "$work/no-entry.out")"
  grep -q "HOME is not set, and user id $nobody has no home in the password database" "$work/no-entry.out" ||
    fail "a start without HOME as user id $nobody did not say why: $(cat "$work/no-entry.out")"
  grep -q "set HOME to a folder" "$work/no-entry.out" || fail "it did not say how to go on: $(cat "$work/no-entry.out")"
  [ ! -s "$box/cmake.log" ] && [ ! -e "$box/no-entry-run" ] || fail "it went on: $(cat "$box/cmake.log")"
fi
echo "PASS: broken settings kept aside, new ones the user's alone; a read-only run folder reported; a start without HOME, with and without a home in the password database"

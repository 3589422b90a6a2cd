#!/usr/bin/env bash
# Starts the real program with a settings file whose url/Domain is missing,
# empty, a path or blanks, with every connect and send call traced, in user,
# network and process namespaces of its own: even a look-up the program should
# not make cannot leave the machine, and ending the trace ends every process
# the run started. Each run must tell which setting is wrong and where the
# settings file is, and its trace must hold no name look-up and no connect or
# send to any host. A first run with a usable domain (a loopback address
# where nothing listens) shows that the trace does see the browser's connect.
#
#   settings-domain-trace.sh <build dir> <work dir>
set -uo pipefail
build="$1"; work="$2"
program="$build/client/Ovantis"

command -v strace >/dev/null || { echo "SKIP: strace is not installed (scripts/install-deps.sh)"; exit 77; }
unshare -rnpf --kill-child true 2>/dev/null || { echo "SKIP: no user, network and process namespaces here"; exit 77; }
[ -x "$program" ] || { echo "FAIL: no program at $program"; exit 1; }

rm -rf "$work"; mkdir -p "$work"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 QT_FORCE_STDERR_LOGGING=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-sandbox"
unset DISPLAY WAYLAND_DISPLAY

failed=0
fail() { echo "FAIL [$1]: $2"; failed=1; }

# An address family that reaches a host, or the sockets of the name services.
reaching='sa_family=AF_INET|sun_path="(/var)?/run/(nscd|systemd/resolve)'

# run_case NAME SETTINGS STOP-PATTERN: runs the program until its output (or,
# for "trace:", its trace) shows the pattern, or 60 s; then a little longer
# for anything a wrong start would still send; then ends it.
run_case() {
  local name="$1" settings="$2" stop="$3"
  local dir="$work/$name" exe="$work/$name/prog/Ovantis-trace-$$-$name"
  mkdir -p "$dir/prog" "$dir/home" "$dir/runtime"; chmod 700 "$dir/runtime"
  ln -f "$program" "$exe" 2>/dev/null || cp -f "$program" "$exe"
  ln -sfn "$build/client/skin" "$dir/prog/skin"
  printf '%s\n' "$settings" >"$dir/prog/LocalSetting.json"
  : >"$dir/trace"
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/runtime" \
    timeout -s KILL 120 unshare -rnpf --kill-child \
    strace -f -qq -e trace=connect,sendto,sendmsg,sendmmsg -e signal=none -o "$dir/trace" "$exe" \
    >"$dir/out" 2>&1 &
  local runner=$!
  local file="$dir/out" pattern="$stop"
  if [ "${stop#trace:}" != "$stop" ]; then file="$dir/trace"; pattern="${stop#trace:}"; fi
  local deadline=$((SECONDS + 60))
  until grep -Eq "$pattern" "$file"; do
    kill -0 $runner 2>/dev/null || break
    [ $SECONDS -ge $deadline ] && break
    sleep 0.2
  done
  sleep 3
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$exe" ] && kill "${p#/proc/}" 2>/dev/null
  done
  wait $runner 2>/dev/null
}

run_case control '{"url":{"Domain":"127.0.0.1:8443"}}' 'trace:connect\(.*sa_family=AF_INET'
grep -Eq 'connect\(.*sa_family=AF_INET' "$work/control/trace" ||
  fail control "the trace did not see the browser connect to 127.0.0.1:8443 (is the trace working?)"

cases=(
  'missing|{"config":{"firstinstall":false}}'
  'empty|{"url":{"Domain":""}}'
  'path|{"url":{"Domain":"svc.example/pages"}}'
  'blanks|{"url":{"Domain":"   "}}'
)
for entry in "${cases[@]}"; do
  name="${entry%%|*}"; settings="${entry#*|}"
  run_case "$name" "$settings" 'Settings error'
  out="$work/$name/out"
  grep -q 'Settings error.*url/Domain' "$out" || fail "$name" "no box naming url/Domain"
  grep -qF "$work/$name/prog/LocalSetting.json" "$out" || fail "$name" "the box does not say where the settings file is"
  if grep -Eq "$reaching" "$work/$name/trace"; then
    fail "$name" "the program looked a name up or reached for a host:"
    grep -E "$reaching" "$work/$name/trace" | head -5
  fi
done

if [ $failed -ne 0 ]; then
  echo "--- output of the runs (last lines)"
  for d in "$work"/*/; do echo "== $d"; tail -5 "$d/out"; done
  exit 1
fi
echo "PASS: a missing, empty, path or blank url/Domain names the setting and sends nothing"

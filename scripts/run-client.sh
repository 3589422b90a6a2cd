#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it.
#
#   scripts/run-client.sh                 against the local stand-in of the service
#   scripts/run-client.sh --real-service  against the service named in build/client/LocalSetting.json
#
# By default a stand-in of the service (testing/service) serves small login
# and main pages over https on 127.0.0.1, and the client runs from a folder of
# its own (build/client-run) whose LocalSetting.json points at the stand-in;
# the user's own settings are never touched. Only this mode sets
# OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE=1, which lets the client accept the
# stand-in's self-made certificate for 127.0.0.1 and for no other host.
# With --real-service the client of build/client starts as it is, with the
# settings file beside it (its url/Domain names the service's web host).
# Without a display the client runs on a virtual X server (Xvfb).
# A second start while the client of the run folder runs brings its window to
# the front and ends; after a logout the restarted client writes to the run
# folder's client.log.
#
# Settings for scripts and tests (environment): KORVEL_BUILD_DIR (build folder),
# KORVEL_RUN_DIR (the stand-in run folder), KORVEL_PROGRAM_NAME (the program's
# file name there, which also names its single-instance socket),
# KORVEL_STANDIN_INPUT (a file or fifo the stand-in reads actions from),
# KORVEL_STANDIN_LOG (where the stand-in writes), KORVEL_SKIP_BUILD=1.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Started without HOME (from a service, or "env -i"): the user's home from the
# password database, for the build's cache and for the client's own folders.
# A user id without an entry there (a container's, or one chosen with setpriv)
# has no home to take; that is said, and nothing starts.
if [ -z "${HOME:-}" ]; then
  HOME="$(getent passwd "$(id -u)" | cut -d: -f6 || true)"
  if [ -z "$HOME" ]; then
    echo "run-client: HOME is not set, and user id $(id -u) has no home in the password database to take in its place." >&2
    echo "run-client: the build's cache and the client's settings and data go below HOME: set HOME to a folder this user can write, e.g. HOME=/path/to/folder bash $0" >&2
    exit 1
  fi
  export HOME
fi
build="${KORVEL_BUILD_DIR:-$here/build}"
mode=standin
for arg in "$@"; do
  case "$arg" in
    --real-service) mode=real ;;
    -h|--help) sed -n '2,26p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "run-client: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done

# The run folder as the kernel names it: running() compares it with the
# resolved /proc/*/exe (a symlinked checkout or a relative folder would never
# match), and the restart helper starts the client from another folder.
run="$(realpath -m "${KORVEL_RUN_DIR:-$build/client-run}")"
name="${KORVEL_PROGRAM_NAME:-Ovantis}"
# Whether a client of the run folder runs.
running() {
  # One readlink for all processes; some have no program or hide it.
  { readlink /proc/[0-9]*/exe 2>/dev/null || true; } | grep -qxF -- "$run/$name"
}

if [ "$mode" = standin ] && running; then
  # Started again: the running client comes to the front, as a second start
  # of the program itself does; its stand-in and settings stay as they are.
  [ -z "${DISPLAY:-}" ] && [ -s "$run/display" ] && export DISPLAY="$(cat "$run/display")"
  echo "run-client: the client of $run already runs; bringing it to the front"
  OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE=1 "$run/$name" >/dev/null 2>&1 || true
  exit 0
fi

# The stand-in run folder must take a copy of the program and its files.
prepare_run_folder() {
  mkdir -p "$run" 2>/dev/null && [ -w "$run" ] && [ -x "$run" ] || return 1
  local f
  for f in "$name" restart LocalSetting.json skin bg.png; do
    [ ! -e "$run/$f" ] || [ -w "$run/$f" ] || return 1
  done
  rm -f "$run/$name" "$run/restart" || return 1
  # A copy of the program folder: the program finds its pictures, its
  # settings and its helper beside itself.
  ln -f "$build/client/Ovantis" "$run/$name" 2>/dev/null || cp -f "$build/client/Ovantis" "$run/$name" || return 1
  cp -rf "$build/client/skin" "$build/client/bg.png" "$run/" || return 1
  ln -sfn skin "$run/Skin" || return 1
  cp -f "$build/testing/service/restart" "$run/restart" || return 1
}

if [ "${KORVEL_SKIP_BUILD:-0}" != 1 ]; then
  bash "$here/scripts/install-deps.sh"
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
  [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "${KORVEL_JOBS:-$(nproc)}" -t korvel_client korvel_service_standin
fi

# The browser's sandbox cannot run as root.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"

if [ "$mode" = standin ] && ! why="$(prepare_run_folder 2>&1)"; then
  echo "run-client: cannot set up the run folder $run: it (or a file in it) is not writable." >&2
  echo "run-client: make it writable, or name another folder in KORVEL_RUN_DIR." >&2
  [ -z "$why" ] || printf '%s\n' "$why" | sed 's/^/run-client: /' >&2
  exit 1
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
# Stopped from outside: still stop the stand-in and the X server.
trap 'exit 143' TERM INT HUP

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  fdfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
  echo "run-client: no display; the client runs on the virtual X server $DISPLAY"
fi
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"

if [ "$mode" = real ]; then
  exec "$build/client/Ovantis"
fi

echo "$DISPLAY" >"$run/display"
export OVANTIS_PROGRAM="$run/$name"
# The client the restart helper starts after a logout has no terminal.
export OVANTIS_RESTART_OUTPUT="${OVANTIS_RESTART_OUTPUT:-$run/client.log}"

log="${KORVEL_STANDIN_LOG:-$run/standin.log}"
: >"$log"
"$build/testing/service/korvel_service_standin" --settings "$run/LocalSetting.json" \
  <"${KORVEL_STANDIN_INPUT:-/dev/null}" >>"$log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$log" && break; sleep 0.1; done
grep -q '^ready' "$log" || { echo "run-client: the stand-in did not start (see $log)" >&2; exit 1; }
sed -n '/^ready$/q;p' "$log"

export OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE=1
status=0
"$run/$name" || status=$?
# A logout starts the client again through the "restart" helper; the stand-in
# serves until no client of this folder runs any more.
if running; then
  echo "run-client: the client was started again (a logout); it writes to $OVANTIS_RESTART_OUTPUT"
fi
while running; do sleep 1; done
exit "$status"

# Sourced by the end-to-end runs: starts a virtual X server and the real
# program on it through the README's run command, against the local stand-in
# of the service, with everything the client writes kept in the work folder.
# Before sourcing set src, build and work (the run's folders) and name (the
# program's file name, which also names its single-instance socket). A
# function prepare_run, when defined, runs once the work folder is made and
# may set run_dir (how KORVEL_RUN_DIR names the run folder, "$prog" unless
# set) and run_from (the folder the run command starts in).
#
# Gives: fail MESSAGE, act NAME [PARAMS] (an action the open page performs),
# clients (the pids of the program copies running from the run folder),
# family PID (that process and all its descendants),
# wait_for COUNT LINE SECONDS (the stand-in printed LINE COUNT times),
# grab OUT.png [X Y WIDTH HEIGHT] (the screen or a part of it, failing when it
# is nearly one colour), quit_client (Quit, then the run command's status),
# and runner (the run command's process).

rm -rf "$work"; mkdir -p "$work"
# As the kernel names it: clients() compares it with /proc/*/exe.
work="$(cd "$work" && pwd -P)"
prog="$work/prog"

# Descriptors the run inherited (a lock file of whoever started the suite)
# must not live on in anything it starts.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] && [ "$fd" -lt 255 ] && eval "exec $fd>&-" 2>/dev/null
done

fail() {
  echo "FAIL: $*"
  echo "--- stand-in"; cat "$work/standin.log"
  echo "--- client (last lines)"; grep -v '^strName\|ssl_client_socket\|^$' "$work/client.log" | tail -40
  if [ -s "$prog/client.log" ]; then
    echo "--- restarted client (last lines)"; grep -v '^strName\|ssl_client_socket\|^$' "$prog/client.log" | tail -40
  fi
  exit 1
}

# A window may take a while to paint on a busy machine: a grab is taken
# again until it shows enough colours, and fails only when it stays blank.
grab() {
  local deadline=$((SECONDS + 20))
  until "$build/testing/desktop/korvel_screen_grab" "$@" >/dev/null 2>&1 &&
    "$build/testing/service/korvel_image_colours" "$1" 32 >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      "$build/testing/desktop/korvel_screen_grab" "$@" && "$build/testing/service/korvel_image_colours" "$1" 32
      return
    fi
    sleep 0.5
  done
}

pids=()
cleanup() {
  exec 7>&- 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # The clients this run started (also one the restart helper started).
  for p in $(clients); do kill "$p" 2>/dev/null; done
}
trap cleanup EXIT

fdfile="$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 300); do [ -s "$fdfile" ] && break; sleep 0.1; done
[ -s "$fdfile" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$fdfile")"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
# What the run command gives the client, given here as well: the runs start
# copies of the program themselves beside it (a second start, one beside the
# restarted copy), and as root the browser's sandbox cannot run, so without
# it such a start shows the root refusal instead.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
export OVANTIS_RESTART_LOG="$work/restart.log"
mkfifo "$work/actions"
exec 7<>"$work/actions"

run_dir="$prog"
run_from="$PWD"
if declare -F prepare_run >/dev/null; then prepare_run; fi
export KORVEL_SKIP_BUILD=1 KORVEL_BUILD_DIR="$build" KORVEL_RUN_DIR="$run_dir" KORVEL_PROGRAM_NAME="$name" \
  KORVEL_STANDIN_INPUT="$work/actions" KORVEL_STANDIN_LOG="$work/standin.log"
(cd "$run_from" && exec bash "$src/scripts/run-client.sh") >"$work/client.log" 2>&1 &
runner=$!
pids+=($runner)

. "$src/client/tests/e2e/standin-marks.sh"
clients() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$prog/$name" ] && echo "${p#/proc/}"
  done
}
family() {
  ps -eo pid=,ppid= | awk -v root="$1" '
    { pid[NR] = $1; ppid[NR] = $2 }
    END {
      keep[root] = 1
      for (changed = 1; changed;) {
        changed = 0
        for (i = 1; i <= NR; i++)
          if ((ppid[i] in keep) && !(pid[i] in keep)) { keep[pid[i]] = 1; changed = 1 }
      }
      for (p in keep) print p
    }'
}
# Asks the page to quit and waits for the run command to end; returns its status.
quit_client() {
  act Quit '{"askBeforeQuit":false}'
  local deadline=$((SECONDS + 60))
  while kill -0 $runner 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && fail "the client did not end after Quit"
    sleep 0.2
  done
  wait $runner
}

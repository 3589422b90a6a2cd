#!/usr/bin/env bash
# Builds the libraries and their tests under sanitizers and runs them.
#   scripts/sanitize.sh            address + undefined behaviour, then thread
#   scripts/sanitize.sh asan|tsan  one of the two
# The client is left out: Qt and the web engine are not built with sanitizers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
which="${1:-all}"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
jobs="${KORVEL_JOBS:-$(nproc)}"

run() {
  local dir="$1" san="$2"
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE="$san" \
        -DKORVEL_BUILD_CLIENT=OFF -DKORVEL_BUILD_BENCH=OFF
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L library --timeout 900)
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan-suppressions.txt}"
case "$which" in
  asan) run "$here/build-asan" "address,undefined" ;;
  tsan) run "$here/build-tsan" "thread" ;;
  all)  run "$here/build-asan" "address,undefined"; run "$here/build-tsan" "thread" ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Builds the libraries and their tests under sanitizers and runs them.
#   scripts/sanitize.sh [asan|tsan|all] [build-prefix]
#     all (the default): address + undefined behaviour, then thread
#     builds go to <prefix>-asan and <prefix>-tsan; the prefix is ./build
# The client is left out: Qt and the web engine are not built with sanitizers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
which="${1:-all}"
prefix="$(realpath -m "${2:-$here/build}")"
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
jobs="${KORVEL_JOBS:-$(nproc)}"

run() {
  local dir="$1" san="$2"
  shift 2
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE="$san" \
        -DKORVEL_BUILD_CLIENT=OFF -DKORVEL_BUILD_BENCH=OFF "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L library --timeout 900)
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan-suppressions.txt}"
# The thread sanitizer slows unoptimised code several times over; -O1 keeps
# its reports (and assertions, as a debug build) and lets the suites run in
# the time CI has.
tsan_flags=(-DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1")
case "$which" in
  asan) run "$prefix-asan" "address,undefined" ;;
  tsan) run "$prefix-tsan" "thread" "${tsan_flags[@]}" ;;
  all)  run "$prefix-asan" "address,undefined"; run "$prefix-tsan" "thread" "${tsan_flags[@]}" ;;
  *) echo "usage: $0 [asan|tsan|all] [build-prefix]" >&2; exit 2 ;;
esac

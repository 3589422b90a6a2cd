#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test, then the
# libraries' suites once more under the thread sanitizer (in <build-dir>-tsan;
# KORVEL_TSAN=0 leaves that pass out). Exits non-zero when anything fails.
# Usage: scripts/test.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"

bash "$here/scripts/install-deps.sh"

export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-ccache}"
# Paths under the tree are hashed relative to it, so clones and worktrees share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
jobs="${KORVEL_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

# Browser tests run the real web engine without a display.
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --no-sandbox}"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${KORVEL_TSAN:-1}" != 0 ]; then
  bash "$here/scripts/sanitize.sh" tsan "$build"
fi

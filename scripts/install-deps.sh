#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the client need.
# Safe to run again: packages already present are left alone, and apt-get is
# only called when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libtinyxml-dev libjsoncpp-dev libcurl4-openssl-dev libssl-dev openssl
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-multimedia-dev qt6-l10n-tools qt6-tools-dev
  libqt6opengl6-dev libgl-dev
  xvfb xauth xdotool x11-utils fonts-wqy-zenhei
  desktop-file-utils dpkg-dev lintian
  coturn iproute2 iptables procps strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# coturn's package enables a system service; the tests start their own server.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true; fi

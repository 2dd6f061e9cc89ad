#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Nimbrel need.
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # daemon and server libraries
  nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libsecret-1-dev media-types
  # a real Secret Service for tests, without a desktop
  dbus dbus-x11 gnome-keyring libsecret-tools
  # the tray app (Qt 6.4) and its headless tests
  qt6-base-dev qt6-declarative-dev qt6-svg-dev libqt6svg6 qt6-tools-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qttest qml6-module-qtquick-shapes libgl-dev
  # a display with a tray host for trying the app by hand
  xvfb xauth trayer
  # utilities the scripts use
  procps psmisc curl
  # TLS: the system trust store, and the openssl tool that makes a throw-away certificate in tests
  ca-certificates openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

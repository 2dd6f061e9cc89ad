#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Nimbrel need.
# Idempotent and non-interactive: packages already present are skipped.
#   scripts/install-deps.sh [--headless]
# --headless (or NIMBREL_HEADLESS=1): only what the daemon and the server need to build and run;
# no Qt, no display, no test frameworks.
set -euo pipefail

headless=${NIMBREL_HEADLESS:-0}
for arg in "$@"; do
  case $arg in
    --headless) headless=1 ;;
    *) echo "install-deps.sh: unknown argument $arg (usage: install-deps.sh [--headless])" >&2; exit 2 ;;
  esac
done

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # daemon and server libraries
  nlohmann-json3-dev libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev libsecret-1-dev media-types
  # the service's metadata on PostgreSQL: the client library to build, the server binaries for its tests
  libpq-dev postgresql-15
  # a Secret Service without a desktop (the daemon keeps its sign-in there; tests start a private one)
  dbus dbus-x11 gnome-keyring libsecret-tools
  # utilities the scripts use
  procps psmisc curl
  # a one-node Swift with its S3 interface, the object store of the tests (scripts/swift-store.sh)
  swift swift-proxy swift-object swift-container swift-account
  # the load balancer in front of two service instances (the tests' scaled-out pass, scale-up.sh)
  haproxy
  # TLS: the system trust store, and the openssl tool that makes a throw-away certificate in tests
  ca-certificates openssl
)
if [ "$headless" != 1 ]; then
  packages+=(
    # test frameworks, benchmarks, and clang for the fuzz target
    clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
    # the tray app (Qt 6.4) and its headless tests
    qt6-base-dev qt6-declarative-dev qt6-svg-dev libqt6svg6 qt6-tools-dev-tools
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
    qml6-module-qttest qml6-module-qtquick-shapes libgl-dev
    # a display with a tray host for trying the app by hand
    xvfb xauth trayer
  )
fi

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

#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (or $NIMBREL_BUILD_DIR).
#   NIMBREL_BUILD_TYPE   Debug|RelWithDebInfo|Release|MinSizeRel (default RelWithDebInfo)
#   NIMBREL_SANITIZE     ON|OFF (default OFF)
#   NIMBREL_WERROR       ON|OFF: warnings are errors (default OFF; the test command and CI turn it on)
#   NIMBREL_HEADLESS=1   the daemon and the server only: no tray app, no tests, and no Qt packages
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${NIMBREL_BUILD_DIR:-build}
parts=(-DNIMBREL_BUILD_DESKTOP=ON -DNIMBREL_BUILD_TESTS=ON)
if [ "${NIMBREL_HEADLESS:-0}" = 1 ]; then
  parts=(-DNIMBREL_BUILD_DESKTOP=OFF -DNIMBREL_BUILD_TESTS=OFF)
fi
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${NIMBREL_BUILD_TYPE:-RelWithDebInfo}" \
  -DNIMBREL_SANITIZE="${NIMBREL_SANITIZE:-OFF}" \
  -DNIMBREL_WERROR="${NIMBREL_WERROR:-OFF}" \
  "${parts[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

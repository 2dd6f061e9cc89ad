#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (or $NIMBREL_BUILD_DIR).
#   NIMBREL_BUILD_TYPE   Debug|RelWithDebInfo|Release|MinSizeRel (default RelWithDebInfo)
#   NIMBREL_SANITIZE     ON|OFF (default OFF)
#   NIMBREL_WERROR       ON|OFF: warnings are errors (default OFF; the test command and CI turn it on)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${NIMBREL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${NIMBREL_BUILD_TYPE:-RelWithDebInfo}" \
  -DNIMBREL_SANITIZE="${NIMBREL_SANITIZE:-OFF}" \
  -DNIMBREL_WERROR="${NIMBREL_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

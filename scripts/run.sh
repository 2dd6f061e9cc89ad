#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
exec "${NIMBREL_BUILD_DIR:-build}/daemon/cmd/nimbrel-sync/nimbrel-sync"

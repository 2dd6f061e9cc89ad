#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/, and runs every test. Tests start the services
# they need themselves (nimbrel-server on a free loopback port, a private Secret Service).
# Warnings are errors here (NIMBREL_WERROR=ON). Arguments go to ctest (for example -R config).
set -euo pipefail
cd "$(dirname "$0")/.."
export NIMBREL_BUILD_DIR=${NIMBREL_BUILD_DIR:-build-test}
export NIMBREL_BUILD_TYPE=${NIMBREL_BUILD_TYPE:-Debug}
export NIMBREL_SANITIZE=${NIMBREL_SANITIZE:-ON}
export NIMBREL_WERROR=ON
export NIMBREL_HEADLESS=0
./scripts/build.sh
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# No test may meet the caller's own keyring: tests that need a Secret Service start a private one.
(cd "$NIMBREL_BUILD_DIR" && env -u DBUS_SESSION_BUS_ADDRESS ctest --output-on-failure --timeout 600 -j 2 "$@")
# The service contract and the daemons' sync tests once more as the service runs scaled out: each launched
# server gets a private PostgreSQL server for its metadata and runs as two instances on it behind
# haproxy at one address (NIMBREL_TEST_INSTANCES=2), which sends each request to the next instance, so
# that every request sequence (an upload URL and its upload, a sign-in and its session, a change and the
# event stream it reaches) crosses instances (with the contents in a Swift store for
# e2e_object_store_sync: the whole scaled-out deployment). The hashing-queue test is left out: it needs
# sign-ins to arrive faster than the hashing threads take them, which a database round trip per sign-in
# undoes on a machine with more than a few cores (it passes on two). Tests that count faults by request
# (e2e_not_synced, the daemon-fault tests) stay out: which instance a request meets is haproxy's choice.
if [ $# -eq 0 ]; then
  (cd "$NIMBREL_BUILD_DIR" && NIMBREL_TEST_METADATA=postgresql NIMBREL_TEST_INSTANCES=2 \
    env -u DBUS_SESSION_BUS_ADDRESS ctest --output-on-failure --timeout 600 -j 2 \
    -R '^ContractTest\.|^e2e_live_sync$|^e2e_engine_sync$|^e2e_history$|^e2e_conflicts_activity$|^e2e_object_store_sync$' \
    -E 'FullHashingQueue')
fi
# The control-protocol decoder meets random bytes for a bounded time (clang's libFuzzer).
./scripts/fuzz.sh "${NIMBREL_FUZZ_SECONDS:-30}"

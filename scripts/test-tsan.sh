#!/usr/bin/env bash
# The threaded modules under ThreadSanitizer, beside the test command's AddressSanitizer build:
#  1. clang checks the lock annotations (base/thread_annotations.h, -Wthread-safety, warnings as
#     errors) of the modules that carry them, in build-tsan/clang/;
#  2. the tests of the modules that run threads and take locks (base, http, state, auth, remote,
#     ipc, watcher, session, engine) are built with -fsanitize=thread into build-tsan/ and run; the
#     first report fails the test that met it and ends the run.
# Installs what is missing first. Arguments go to ctest (for example -R Watcher).
#   NIMBREL_JOBS   parallel compile jobs (default: the number of processors)
#
# GCC builds the sanitized tests (they are what the test command's build is made with); clang only
# checks the annotations, of the daemon's libraries up to the engine, without building any test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${NIMBREL_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

CC=clang CXX=clang++ cmake -S . -B build-tsan/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_WERROR=ON \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_SERVER=OFF -DNIMBREL_BUILD_DESKTOP=OFF "${launcher[@]}" >/dev/null
cmake --build build-tsan/clang -j "$jobs" --target nimbrel_base nimbrel_http nimbrel_state nimbrel_auth \
  nimbrel_remote nimbrel_ipc nimbrel_watcher nimbrel_session nimbrel_engine
echo "test-tsan: the lock annotations hold (clang -Wthread-safety)"

tests=(base_test http_test state_test auth_test remote_test remote_service_test ipc_test watcher_test session_test
       session_history_test engine_test engine_service_test engine_folder_test)
CC=gcc CXX=g++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_TSAN=ON -DNIMBREL_WERROR=ON \
  -DNIMBREL_BUILD_TESTS=ON -DNIMBREL_BUILD_DESKTOP=OFF "${launcher[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tests[@]}"

labels=$(IFS='|'; echo "${tests[*]}")
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# No test may meet the caller's own keyring (see scripts/test.sh).
(cd build-tsan && env -u DBUS_SESSION_BUS_ADDRESS ctest --output-on-failure --stop-on-failure --timeout 600 \
  -j 2 -L "^($labels)\$" "$@")

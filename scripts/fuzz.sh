#!/usr/bin/env bash
# Builds the control-protocol fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs it for a bounded time on a copy of the seed corpus.
#   scripts/fuzz.sh [SECONDS]   (default 60)
#   NIMBREL_WERROR=ON makes warnings errors, as the test command does.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON \
  -DNIMBREL_FUZZ=ON -DNIMBREL_WERROR="${NIMBREL_WERROR:-OFF}" \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_SERVER=OFF -DNIMBREL_BUILD_DESKTOP=OFF \
  -DNIMBREL_DAEMON_MODULES=pkg/protocol >/dev/null
cmake --build build-fuzz --target control_fuzz
corpus=build-fuzz/control_corpus
mkdir -p "$corpus"
cp -n tests/fuzz/control_corpus/* "$corpus"/ 2>/dev/null || true
build-fuzz/daemon/pkg/protocol/control_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$corpus" 2>&1 | tail -n 12

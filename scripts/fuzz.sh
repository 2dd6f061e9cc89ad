#!/usr/bin/env bash
# Builds the protocol fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs each for a bounded time on a copy of its seed corpus:
#   control_fuzz   the control server's request-line decoder and the client's answer decoder
#   manifest_fuzz  the service manifests' decoders, checked against a document-based reference
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 60 seconds each, both targets)
#   NIMBREL_WERROR=ON makes warnings errors, as the test command does.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(control_fuzz manifest_fuzz)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON \
  -DNIMBREL_FUZZ=ON -DNIMBREL_WERROR="${NIMBREL_WERROR:-OFF}" \
  -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_SERVER=OFF -DNIMBREL_BUILD_DESKTOP=OFF \
  -DNIMBREL_DAEMON_MODULES=pkg/protocol >/dev/null
cmake --build build-fuzz --target "${targets[@]}"
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=build-fuzz/${name}_corpus
  mkdir -p "$corpus"
  cp -n tests/fuzz/${name}_corpus/* "$corpus"/ 2>/dev/null || true
  echo "== $target"
  build-fuzz/daemon/pkg/protocol/$target -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
done

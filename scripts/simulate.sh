#!/usr/bin/env bash
# Runs seeded worlds of the deterministic simulation (tests/sim) on every core.
#   scripts/simulate.sh COUNT [FIRST_SEED] [options]   COUNT worlds from FIRST_SEED (default: random)
#   scripts/simulate.sh --minutes M [FIRST_SEED] [options]   worlds for M minutes on every core
#   options go to nimbrel-sim: --devices N, --actions N, --only IDS (a shortest list), --no-shrink,
#   --engines (devices that are the daemon's real engine), --type-collisions, --memory-db
# Prints every failing seed with the line that replays it and its shortest failing action list, and
# ends with "N passed, M failed"; exits non-zero when a world failed.
#   NIMBREL_BUILD_DIR   the build to use (default: build-sim, a Release build made here when missing)
#   NIMBREL_SIM_JOBS    processes at once (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NIMBREL_BUILD_DIR:-build-sim}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_DESKTOP=OFF -DNIMBREL_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" --target nimbrel-sim -j "${NIMBREL_SIM_JOBS:-$(nproc)}" >/dev/null
sim="$build/tests/sim/nimbrel-sim"

minutes=""
count=""
first=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --devices|--actions|--only) extra+=("$1" "$2"); shift 2 ;;
    --no-shrink|--engines|--type-collisions|--memory-db) extra+=("$1"); shift ;;
    [0-9]*) if [ -z "$minutes" ] && [ -z "$count" ]; then count=$1; else first=$1; fi; shift ;;
    *) echo "usage: $0 COUNT [FIRST_SEED] | --minutes M [FIRST_SEED] [--devices N] [--actions N] [--only IDS] [--no-shrink] [--engines] [--type-collisions] [--memory-db]" >&2; exit 2 ;;
  esac
done
if [ -z "$minutes" ] && [ -z "$count" ]; then
  echo "usage: $0 COUNT [FIRST_SEED] | --minutes M [FIRST_SEED]" >&2
  exit 2
fi
first=${first:-$(( (RANDOM << 15 | RANDOM) % 1000000000 ))}
jobs=${NIMBREL_SIM_JOBS:-$(nproc)}

# One world replayed: in the foreground, every line as it comes.
if [ -n "$count" ] && [ "$count" -le 1 ]; then
  exec "$sim" "$count" "$first" "${extra[@]}"
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
if [ -n "$minutes" ]; then
  echo "worlds for $minutes minutes on $jobs processes, seeds from $first"
  for ((k = 0; k < jobs; k++)); do
    "$sim" --minutes "$minutes" $((first + k * 1000000000)) --quiet "${extra[@]}" >"$logs/$k" 2>/dev/null &
    pids+=($!)
  done
else
  [ "$jobs" -gt "$count" ] && jobs=$count
  echo "$count worlds on $jobs processes, seeds $first to $((first + count - 1))"
  per=$(( (count + jobs - 1) / jobs ))
  for ((k = 0; k < jobs; k++)); do
    start=$((first + k * per))
    n=$(( count - k * per < per ? count - k * per : per ))
    [ "$n" -le 0 ] && break
    "$sim" "$n" "$start" --quiet "${extra[@]}" >"$logs/$k" 2>/dev/null &
    pids+=($!)
  done
fi
for pid in "${pids[@]}"; do wait "$pid" || true; done
passed=0
failed=0
for log in "$logs"/*; do
  grep -v -e ' passed, .* failed$' -e 'worlds per minute$' "$log" || true
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" || echo "0 passed, 0 failed")
  passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
  failed=$((failed + $(echo "$line" | cut -d' ' -f3)))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

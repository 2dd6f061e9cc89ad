#!/usr/bin/env bash
# Runs the randomized convergence test for a while, one seed after another.
#   scripts/soak.sh SEEDS MINUTES
# SEEDS is "random" (a fresh seed for every run) or a comma-separated list (run in turn, again and
# again, until the time is up). Runs start until MINUTES have passed; the one running then finishes.
# Prints one line per seed: rounds, offline rounds, actions, kills, result and time. The output and the
# folders (trees, daemon logs) of failing seeds go to NIMBREL_SOAK_LOGS (default: a new folder
# soak-logs-DATE in the current folder).
#
# Environment: NIMBREL_BUILD_DIR (default build-test) holds a built e2e_convergence_test;
# NIMBREL_CONVERGENCE_ROUNDS (default 30) rounds per seed.
set -uo pipefail
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SEEDS|random MINUTES" >&2
  exit 2
fi
seeds=$1
minutes=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMBREL_BUILD_DIR:-build-test}
case $build in /*) ;; *) build="$root/$build" ;; esac
bin="$build/tests/e2e/e2e_convergence_test"
if [ ! -x "$bin" ]; then
  echo "$bin is missing: cmake --build $build --target e2e_convergence_test" >&2
  exit 2
fi
logs=${NIMBREL_SOAK_LOGS:-$PWD/soak-logs-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$logs"
export NIMBREL_CONVERGENCE_ROUNDS=${NIMBREL_CONVERGENCE_ROUNDS:-30}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
unset DBUS_SESSION_BUS_ADDRESS

IFS=, read -r -a list <<<"$seeds"
end=$(($(date +%s) + minutes * 60))
runs=0 failed=0 kills=0 rounds=0 next=0
echo "soak: seeds $seeds, $minutes minutes, $NIMBREL_CONVERGENCE_ROUNDS rounds per seed, logs in $logs"
while [ "$(date +%s)" -lt "$end" ]; do
  if [ "$seeds" = random ]; then
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  else
    seed=${list[$((next % ${#list[@]}))]}
    next=$((next + 1))
  fi
  out=$(mktemp)
  NIMBREL_CONVERGENCE_SEED=$seed NIMBREL_CONVERGENCE_KEEP="$logs" \
    timeout --kill-after=30 1800 "$bin" >"$out" 2>&1
  rc=$?
  runs=$((runs + 1))
  line=$(grep -a '^\[convergence\] ' "$out" | tail -1)
  if [ -z "$line" ]; then
    line="[convergence] seed=$seed result=FAIL (no summary; exit status $rc)"
  fi
  k=$(sed -n 's/.* kills=\([0-9]*\).*/\1/p' <<<"$line")
  r=$(sed -n 's/.* rounds=\([0-9]*\).*/\1/p' <<<"$line")
  kills=$((kills + ${k:-0}))
  rounds=$((rounds + ${r:-0}))
  if [ $rc -ne 0 ] || ! grep -q 'result=PASS' <<<"$line"; then
    failed=$((failed + 1))
    mkdir -p "$logs/seed-$seed"
    cp "$out" "$logs/seed-$seed/output.txt"
    echo "${line#\[convergence\] } -> $logs/seed-$seed"
  else
    echo "${line#\[convergence\] }"
  fi
  rm -f "$out"
done
echo "soak: $runs runs, $rounds rounds, $kills kills, $failed failed"
[ "$failed" -eq 0 ]

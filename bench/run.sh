#!/bin/sh
# The end-to-end benchmark suite: generates the datasets from a seed in a scratch folder, runs the
# real daemon against the real nimbrel-server on loopback beside the physical limits measured in the
# same run (curl, find, openssl), and prints one table of medians, limits, ratios and targets.
# It builds nothing: give it a Release build folder that holds nimbrel-sync, nimbrel-server and
# scan_timer (cmake --build BUILD --target nimbrel-sync nimbrel-server scan_timer).
#
#   bench/run.sh [--quick] [--runs N] [--idle SECONDS] [--seed N] [--scratch DIR] [--only LIST] [--scale] BUILD_DIR
#
#   --quick        smaller datasets and fewer runs, for a routine check (a minute or two)
#   --runs N       runs per figure (default 3, quick 2); the table shows medians
#   --idle S       seconds of idle CPU time and memory to watch (default 300, quick 10)
#   --only LIST    comma-separated subset of: upload,upload-huge,big,warm,hash,footprint,latency,live,scale
#   --scale        adds 1,000,000 files to the scale figure (its first sync takes most of an hour)
#   --scratch DIR  where datasets and homes go (default: a new folder under /tmp, removed afterwards)
#
# The daemons keep their sign-in in a private Secret Service: the suite runs itself under
# scripts/with-keyring.sh, so the user's keyrings are never touched.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${NIMBREL_BENCH_KEYRING:-}" ]; then
  NIMBREL_BENCH_KEYRING=1 exec "$here/../scripts/with-keyring.sh" "$0" "$@"
fi
exec python3 "$here/suite.py" "$@"

#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked gnome-keyring (secrets component only)
# whose files live in a fresh temporary folder, so tests never touch the user's keyrings and
# parallel runs never share one. The keyring daemon ends with the bus.
#   scripts/with-keyring.sh [--no-keyring] COMMAND [ARGS...]
# With --no-keyring nothing is started beforehand: the bus starts the secrets service on first use,
# as on a machine where nobody has logged in to a desktop, and it has no keyring yet.
set -eu
unlock=1
if [ "${1:-}" = "--no-keyring" ]; then
  unlock=0
  shift
fi
export NIMBREL_TEST_UNLOCK=$unlock
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  if [ "$NIMBREL_TEST_UNLOCK" = 1 ]; then
    printf %s nimbrel-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  fi
  exec "$@"' sh "$@"

#!/bin/sh
# Runs a command in a private D-Bus session with an unlocked gnome-keyring (secrets component only)
# whose files live in a fresh temporary folder, so that it never touches the user's keyrings and
# parallel runs never share one. The keyring daemon ends with the bus.
#   scripts/with-keyring.sh COMMAND [ARGS...]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  printf %s nimbrel-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' sh "$@"

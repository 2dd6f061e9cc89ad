#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring secrets component,
# so that code using the Secret Service meets a real one without a desktop. The keyring daemon
# ends with the bus when the command ends.
#   scripts/with-keyring.sh COMMAND [ARGS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
export NIMBREL_KEYRING_CMD="$(printf '%q ' "$@")"
exec dbus-run-session -- sh -c '
  printf %s "nimbrel-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  eval "exec $NIMBREL_KEYRING_CMD"
' 2> >(grep -v "Failed to set fd limit" >&2)

#!/usr/bin/env bash
# The run command: installs what is missing, builds, and starts everything on this machine:
#   - nimbrel-server on 127.0.0.1:8080 with its data in ~/.nimbrel-server and a demo account,
#   - the tray app when a display exists (it starts and supervises the daemon), otherwise the daemon,
#   - and signs the daemon in to the demo account.
# Ctrl-C (or closing the app) stops what this script started.
#
# Settings (environment):
#   NIMBREL_LISTEN          where the server listens (default 127.0.0.1:8080)
#   NIMBREL_DEMO_EMAIL      the demo account (default demo@nimbrel.test)
#   NIMBREL_DEMO_PASSWORD   its password (default: a random one made at the first run and kept in
#                           ~/.nimbrel-server/demo-password, mode 0600)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh

build=${NIMBREL_BUILD_DIR:-build}
server_bin=$build/server/nimbrel-server
daemon_bin=$build/daemon/cmd/nimbrel-sync/nimbrel-sync
app_bin=$build/desktop/nimbrel
listen=${NIMBREL_LISTEN:-127.0.0.1:8080}
server_url=http://$listen
data=${HOME:?HOME must be set}/.nimbrel-server
email=${NIMBREL_DEMO_EMAIL:-demo@nimbrel.test}

mkdir -p -m 700 "$data"
password=${NIMBREL_DEMO_PASSWORD:-}
if [ -z "$password" ]; then
  if [ ! -s "$data/demo-password" ]; then
    (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$data/demo-password")
  fi
  password=$(cat "$data/demo-password")
fi
if ! "$server_bin" user list --data "$data" 2>/dev/null | grep -qF "$email"; then
  printf '%s\n' "$password" | "$server_bin" user add "$email" --data "$data"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$server_bin" serve --data "$data" --listen "$listen" &
pids+=($!)

# The daemon signs in to the server it was started with: point its configuration there first.
config=$HOME/.nimbrel/config.json
if [ -f "$config" ]; then
  sed -i "s|^  \"serverUrl\": \".*\",\$|  \"serverUrl\": \"$server_url\",|" "$config"
else
  mkdir -p -m 700 "$HOME/.nimbrel"
  (umask 077 && printf '{"serverUrl": "%s"}' "$server_url" > "$config")
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$app_bin" ]; then
  PATH="$(dirname "$daemon_bin"):$PATH" "$app_bin" &
else
  "$daemon_bin" &
fi
pids+=($!)

for _ in $(seq 100); do
  "$daemon_bin" status >/dev/null 2>&1 && break
  sleep 0.1
done
if ! "$daemon_bin" status 2>/dev/null | grep -q 'User:'; then
  printf '%s\n%s\n%s\n' "$server_url" "$email" "$password" | "$daemon_bin" login >/dev/null
fi
echo "Signed in to $server_url as $email (password in $data/demo-password unless NIMBREL_DEMO_PASSWORD is set)."
"$daemon_bin" status
wait "${pids[-1]}"

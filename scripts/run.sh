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
#   NIMBREL_START_TIMEOUT   seconds to wait for the server and for the daemon to answer (default 60)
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
server_pid=$!
pids+=("$server_pid")

# On a busy machine the server and the daemon take a while to answer: wait for each, within a
# bound, before signing in.
timeout=${NIMBREL_START_TIMEOUT:-60}
fail() {
  echo "run.sh: $*" >&2
  exit 1
}
deadline=$((SECONDS + timeout))
until curl -fsS -o /dev/null --max-time 2 "$server_url/api/v1/health" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || fail "nimbrel-server exited before it answered at $server_url"
  ((SECONDS < deadline)) || fail "nimbrel-server did not answer at $server_url/api/v1/health within ${timeout}s"
  sleep 0.2
done
# Something else may answer on that address while our server failed to listen there.
kill -0 "$server_pid" 2>/dev/null || fail "nimbrel-server exited; is another program listening at $server_url?"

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

deadline=$((SECONDS + timeout))
until "$daemon_bin" status >/dev/null 2>&1; do
  kill -0 "${pids[-1]}" 2>/dev/null || fail "the daemon (or the tray app) exited before it answered"
  ((SECONDS < deadline)) || fail "the daemon did not answer on ~/.nimbrel/daemon.sock within ${timeout}s"
  sleep 0.2
done
if ! "$daemon_bin" status 2>/dev/null | grep -q 'User:'; then
  printf '%s\n%s\n%s\n' "$server_url" "$email" "$password" | "$daemon_bin" login >/dev/null
fi
echo "Signed in to $server_url as $email (password in $data/demo-password unless NIMBREL_DEMO_PASSWORD is set)."
"$daemon_bin" status
wait "${pids[-1]}"

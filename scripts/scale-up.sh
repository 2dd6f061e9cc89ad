#!/usr/bin/env bash
# The service as it runs beyond one machine, all on this one and on loopback: a PostgreSQL server for
# the accounts and file records, an S3 object store for the contents (a one-node Swift,
# scripts/swift-store.sh), two nimbrel-server instances on both, and haproxy in front of them at one
# address.
#
#   scripts/scale-up.sh          start everything and wait; Ctrl-C stops it all again
#   scripts/scale-up.sh --check  start everything, check that a file uploaded through one instance is
#                                listed, downloaded and pushed to an event stream through the other and
#                                through the balancer, with its bytes in the object store (and not in
#                                the instances' folder), stop it all, and exit non-zero if anything
#                                failed
#
# Settings (environment):
#   NIMBREL_BUILD_DIR     where nimbrel-server is built (default build; built by scripts/build.sh
#                         first unless NIMBREL_SKIP_BUILD=1)
#   NIMBREL_SCALE_PORT    the balancer's port (default 8090)
#   NIMBREL_PG_BIN        PostgreSQL's programs (default /usr/lib/postgresql/15/bin)
#
# The database password is made at random, handed to initdb in a file and to the instances in a
# password file (PGPASSFILE); the store's access key is made by swift-store.sh and read by the
# instances from its key file: neither appears on a command line. Each step prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    *) echo "scale-up.sh: unknown argument $arg (usage: scale-up.sh [--check])" >&2; exit 2 ;;
  esac
done

started=$(date +%s%N)
say() { echo "scale-up.sh: [$(( ($(date +%s%N) - started) / 1000000 )) ms] $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

# What this needs beyond the build: PostgreSQL's server, Swift, haproxy, and Python for the check's
# client.
need=()
for p in postgresql-15 haproxy python3 curl util-linux swift swift-proxy swift-object swift-container \
  swift-account; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "${NIMBREL_SKIP_BUILD:-0}" != 1 ]; then ./scripts/build.sh; fi

build=${NIMBREL_BUILD_DIR:-build}
server_bin=$(realpath "$build/server/nimbrel-server")
pg_bin=${NIMBREL_PG_BIN:-/usr/lib/postgresql/15/bin}
lb_port=${NIMBREL_SCALE_PORT:-8090}
[ -x "$server_bin" ] || fail "no nimbrel-server at $server_bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-scale-XXXXXX")
chmod 711 "$work"  # PostgreSQL, run as nobody, reaches its own folder inside
pids=()
pg_pid=""
swift_pid=""
cleanup() {
  # Everything this script started, by its process id; the stores last, after the instances.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$swift_pid" ]; then
    kill -TERM "$swift_pid" 2>/dev/null || true  # it stops each of its servers by pid
    wait "$swift_pid" 2>/dev/null || true
  fi
  if [ -n "$pg_pid" ]; then
    kill -INT "$pg_pid" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  say "stopped everything"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits for a command to succeed, within a bound; `pid` must stay alive meanwhile.
wait_for() {
  local what=$1 pid=$2 deadline=$((SECONDS + 60))
  shift 2
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || fail "$what ended before it was ready (see $work)"
    ((SECONDS < deadline)) || fail "$what was not ready within 60 s"
    sleep 0.1
  done
}

# The object store starts first (it takes the longest). It runs until its standard input closes or it
# gets SIGTERM: the input is a pipe this script holds open.
mkfifo "$work/swift.in"
./scripts/swift-store.sh "$work/swift" <"$work/swift.in" >"$work/swift.out" 2>"$work/swift.log" &
swift_pid=$!
exec 3>"$work/swift.in"

# PostgreSQL refuses to run as root: as root, it runs as nobody.
as_db_user=()
if [ "$(id -u)" -eq 0 ]; then as_db_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
mkdir -p "$work/pg"
(umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$work/pg/pwfile")
if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$work/pg"; fi
"${as_db_user[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U nimbrel --pwfile="$work/pg/pwfile" \
  --auth=scram-sha-256 -E UTF8 --locale=C --no-instructions >"$work/initdb.log" 2>&1 ||
  fail "initdb: $(cat "$work/initdb.log")"
pg_port=$(free_port)
"${as_db_user[@]}" "$pg_bin/postgres" -D "$work/pg/data" -p "$pg_port" -k "$work/pg" \
  -c listen_addresses=127.0.0.1 >"$work/postgres.log" 2>&1 &
pg_pid=$!
wait_for PostgreSQL "$pg_pid" "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"
password=$(cat "$work/pg/pwfile")
(umask 077 && echo "127.0.0.1:$pg_port:*:nimbrel:$password" > "$work/pgpass")
export PGPASSFILE=$work/pgpass
psql -q -h 127.0.0.1 -p "$pg_port" -U nimbrel -d postgres -c "CREATE DATABASE nimbrel" ||
  fail "could not make the database"
metadata="postgresql://nimbrel@127.0.0.1:$pg_port/nimbrel"
say "PostgreSQL on 127.0.0.1:$pg_port (pid $pg_pid)"

# The object store is ready once the database is (it starts meanwhile).
deadline=$((SECONDS + 120))
until grep -q '^swift-store ready ' "$work/swift.out" 2>/dev/null; do
  kill -0 "$swift_pid" 2>/dev/null || fail "the object store ended before it was ready: $(tail -5 "$work/swift.log")"
  ((SECONDS < deadline)) || fail "the object store was not ready within 120 s"
  sleep 0.1
done
endpoint=$(sed -n 's/^swift-store ready //p' "$work/swift.out")
objects=(--objects "s3://nimbrel?endpoint=$endpoint" --objects-key-file "$work/swift/s3.key")
say "Swift's S3 interface on $endpoint (pid $swift_pid)"

data=$work/data
mkdir -m 700 "$data"
email=demo@nimbrel.test
demo_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$demo_password" | "$server_bin" user add "$email" --data "$data" --metadata "$metadata" >/dev/null

ports=()
for i in 1 2; do
  port=$(free_port)
  "$server_bin" serve --data "$data" --metadata "$metadata" "${objects[@]}" --listen "127.0.0.1:$port" \
    --public-url "http://127.0.0.1:$lb_port" >"$work/instance$i.log" 2>&1 &
  pids+=($!)
  ports+=("$port")
  wait_for "instance $i" "$!" curl -fsS --max-time 2 "http://127.0.0.1:$port/api/v1/health"
  say "instance $i on 127.0.0.1:$port (pid $!)"
done

cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 4096
defaults
  mode http
  option http-server-close
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout tunnel 1h
frontend nimbrel
  bind 127.0.0.1:$lb_port
  default_backend instances
backend instances
  balance roundrobin
  option httpchk GET /api/v1/health
  server one 127.0.0.1:${ports[0]} check
  server two 127.0.0.1:${ports[1]} check
EOF
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_for haproxy "$!" curl -fsS --max-time 2 "http://127.0.0.1:$lb_port/api/v1/health"
say "haproxy on http://127.0.0.1:$lb_port in front of both (pid $!)"

if [ "$check" != 1 ]; then
  say "sign in as $email with password $demo_password; Ctrl-C stops everything"
  wait "${pids[@]}"
  exit 0
fi

# The check: a device on instance two, an upload through instance one, and what both and the balancer
# show of it afterwards.
python3 - "http://127.0.0.1:${ports[0]}" "http://127.0.0.1:${ports[1]}" "http://127.0.0.1:$lb_port" \
  "$email" "$demo_password" "$endpoint" "$data" <<'PY' || fail "the check found a fault (logs: instance1.log, instance2.log)"
import base64, hashlib, json, os, socket, sys, time, urllib.request

one, two, balancer, email, password, store, data = sys.argv[1:8]

def call(method, url, body=None, token=None, raw=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()

def events(base, token):
    host, port = base[len("http://"):].split(":")
    s = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/v1/sync/events HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    head, buf = buf.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101"), head
    def read(n):
        nonlocal buf
        while len(buf) < n:
            chunk = s.recv(65536)
            if not chunk:
                raise EOFError("the event stream ended")
            buf += chunk
        out, buf = buf[:n], buf[n:]
        return out
    def next_message():
        b0, b1 = read(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(read(2), "big")
        elif n == 127:
            n = int.from_bytes(read(8), "big")
        return json.loads(read(n))
    return next_message

_, body = call("POST", balancer + "/api/v1/auth/login", {"email": email, "password": password})
token = json.loads(body)["accessToken"]
next_event = events(two, token)
assert next_event()["type"] == "connected"

content = b"uploaded through instance one\n"
sha = hashlib.sha256(content).hexdigest()
_, body = call("POST", one + "/api/v1/sync/upload-url",
               {"path": "/scale-check.txt", "sha256": sha, "sizeBytes": len(content),
                "contentType": "text/plain"}, token)
upload = json.loads(body)["uploadUrl"]
assert upload.startswith(store + "/"), ("the upload URL is not the object store's", upload)
status, _ = call("PUT", upload, raw=content)
assert status == 200, status
committed = time.monotonic()
while True:
    m = next_event()
    if m["type"] == "file_change":
        break
latency = (time.monotonic() - committed) * 1000
assert m["data"]["path"] == "/scale-check.txt", m
print(f"scale-up.sh: the stream on instance two saw the change {latency:.1f} ms after the upload", file=sys.stderr)

for name, base in (("instance two", two), ("the balancer", balancer)):
    _, body = call("GET", base + "/api/v1/sync/manifest", token=token)
    files = [f["path"] for f in json.loads(body)["files"]]
    assert "/scale-check.txt" in files, (name, files)
    _, body = call("POST", base + "/api/v1/sync/download-url", {"path": "/scale-check.txt"}, token)
    download = json.loads(body)["downloadUrl"]
    assert download.startswith(store + "/"), (name, "the download URL is not the object store's", download)
    _, got = call("GET", download)
    assert got == content, (name, got)
    print(f"scale-up.sh: {name} lists the file and hands out the object store's URL for it", file=sys.stderr)
# The bytes are in the store only: nothing of them in the instances' shared folder.
for root, _, names in os.walk(data):
    for n in names:
        with open(os.path.join(root, n), "rb") as f:
            assert content not in f.read(), ("the content is in the data folder", os.path.join(root, n))
print("scale-up.sh: the content is in the object store, not in the instances' folder", file=sys.stderr)
PY
say "check passed"

#!/usr/bin/env bash
# Runs OpenStack Swift (Debian's packages) as a one-node S3-compatible object store on loopback, for
# tests and for trying the service on an object store on one machine.
#   scripts/swift-store.sh DIR
# DIR (made when missing, must be empty) gets the configuration, the rings, the data and "s3.key",
# an access key made for this run (lines access_key_id = ... and secret_access_key = ..., mode 0600)
# for nimbrel-server's --objects-key-file. Once the store answers, one line goes to standard output:
#   swift-store ready http://127.0.0.1:PORT
# The store runs until standard input closes or the script gets SIGTERM or SIGINT; then every server
# is stopped by its process id (SIGKILL after 10 seconds) and DIR is removed.
# Each server runs as "nobody" when started as root, with workers = 0, and ends with this script.
set -euo pipefail

dir=${1:?usage: swift-store.sh DIR}
start_timeout=${SWIFT_STORE_START_TIMEOUT:-60}
python=/usr/bin/python3  # Debian's, where the swift package lives
for p in swift-proxy-server swift-object-server swift-container-server swift-account-server; do
  command -v "$p" >/dev/null || { echo "swift-store.sh: $p is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
chmod 755 "$dir"  # the servers run as another user
if [ -n "$(ls -A "$dir")" ]; then echo "swift-store.sh: $dir is not empty" >&2; exit 2; fi
mkdir -p "$dir/etc" "$dir/data/d1" "$dir/log"

# Four free loopback ports, asked of the kernel.
read -r port_account port_container port_object port_proxy < <("$python" - <<'PY'
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)

run_as=()
user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --pdeathsig TERM)
else
  run_as=(setpriv --pdeathsig TERM)
fi

secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
umask 077
printf 'access_key_id = nimbrel:nimbrel\nsecret_access_key = %s\n' "$secret" >"$dir/s3.key"
umask 022

cat >"$dir/etc/swift.conf" <<C
[swift-hash]
swift_hash_path_suffix = $(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
[storage-policy:0]
name = Policy-0
default = yes
C
# One device per ring, one replica, built in one Python process.
"$python" - "$dir/etc" "$port_account" "$port_container" "$port_object" <<'PY'
import sys
from swift.common.ring import RingBuilder
etc = sys.argv[1]
for name, port in zip(("account", "container", "object"), sys.argv[2:5]):
    b = RingBuilder(6, 1, 1)
    b.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
               "device": "d1", "weight": 100, "meta": ""})
    b.rebalance()
    b.get_ring().save("%s/%s.ring.gz" % (etc, name))
PY

common() {
  cat <<C
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $1
workers = 0
user = $user
swift_dir = $dir/etc
log_address = $dir/log/none
C
}
for s in account container object; do
  port_var=port_$s
  {
    common "${!port_var}"
    cat <<C
mount_check = false
devices = $dir/data
[pipeline:main]
pipeline = $s-server
[app:$s-server]
use = egg:swift#$s
C
  } >"$dir/etc/$s-server.conf"
done
{
  common "$port_proxy"
  cat <<C
[pipeline:main]
pipeline = catch_errors gatekeeper proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:cache]
use = egg:swift#memcache
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
[filter:tempauth]
use = egg:swift#tempauth
user_nimbrel_nimbrel = $secret .admin
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
C
} >"$dir/etc/proxy-server.conf"
# The proxy's configuration holds the key: readable by the servers' user only.
chmod 644 "$dir"/etc/*.conf
chmod 600 "$dir/etc/proxy-server.conf"
if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$dir/data" "$dir/log" "$dir/etc/proxy-server.conf"; fi

pids=()
stop_all() {
  trap - TERM INT EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf -- "$dir"
}
trap 'stop_all; exit 0' TERM INT
trap stop_all EXIT

for s in account container object proxy; do
  "${run_as[@]}" "/usr/bin/swift-$s-server" "$dir/etc/$s-server.conf" </dev/null >"$dir/log/$s.out" 2>&1 &
  pids+=($!)
done

# Ready when every server answers HTTP (any status: its application is loaded) and the proxy
# serves its /info.
deadline=$((SECONDS + start_timeout))
endpoint=http://127.0.0.1:$port_proxy
while :; do
  if [ $SECONDS -ge $deadline ]; then
    echo "swift-store.sh: the store did not answer within ${start_timeout}s; its output:" >&2
    tail -n 20 "$dir"/log/*.out >&2 || true
    exit 1
  fi
  for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "swift-store.sh: a server ended at start; its output:" >&2
      tail -n 20 "$dir"/log/*.out >&2 || true
      exit 1
    fi
  done
  ready=1
  for port in "$port_account" "$port_container" "$port_object"; do
    code=$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" 2>/dev/null || true)
    if [ -z "$code" ] || [ "$code" = 000 ]; then ready=0; fi
  done
  code=$(curl -s -m 2 -o /dev/null -w '%{http_code}' "$endpoint/info" 2>/dev/null || true)
  [ "$code" = 200 ] || ready=0
  [ $ready = 1 ] && break
  sleep 0.05
done
echo "swift-store ready $endpoint"

# Until standard input closes (the caller ended, however it ended) or a signal comes.
while read -r _; do :; done

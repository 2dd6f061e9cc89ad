#!/usr/bin/env python3
"""Small-file uploads and change fan-out of nimbrel-server, embedded, on PostgreSQL and on an S3 store.

    bench/scale_bench.py BUILD/server/nimbrel-server [--uploads 300] [--streams 8] [--changes 100]

Five deployments, each started fresh on loopback:
  embedded   one instance with SQLite and a data folder (the default);
  pg x1      one instance with its metadata in PostgreSQL 15 (a private server made by initdb);
  pg x2      two instances on that database, sharing one data folder;
  s3 x1      pg x1 with the contents in an S3 store (a one-node Swift, scripts/swift-store.sh);
  s3 x2      pg x2 on that store: the whole scaled-out deployment.
With the S3 store a device's PUT goes to the store, whose answer comes before the service has checked
and committed the upload: the fan-out from the PUT includes that settling.
Figures for each:
  uploads/s  small files (1 KiB, distinct) uploaded one after the other by one client: upload-url and
             the pre-signed PUT, alternating between the instances when there are two, until the
             service has committed all of them;
  upload p50 the median time of one such upload;
  fan-out    for --changes uploads written through the first instance, with --streams event streams
             of the account spread over the instances: the time from sending the PUT (which commits
             the change) until the last stream has it (median and 95th percentile), and from the
             PUT's answer until the last stream has it (95th percentile; near 0 when every stream
             had it before the answer arrived).
Every request goes to 127.0.0.1 only; every wait is bounded. Best run from a Release build.
"""
import argparse
import base64
import hashlib
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PG_BIN = os.environ.get("NIMBREL_PG_BIN", "/usr/lib/postgresql/15/bin")
SWIFT_STORE = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "scripts", "swift-store.sh")
EMAIL, PASSWORD = "bench@example.com", "bench password"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(what + " was not ready in time")


class Postgres:
    """A private PostgreSQL server in a temporary folder (as nobody when run as root)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nimbrel-bench-pg-")
        os.chmod(self.dir, 0o711)
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "nobody", "nogroup")
            self.as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        subprocess.run(self.as_user + [PG_BIN + "/initdb", "-D", self.dir + "/data", "-U", "nimbrel",
                                       "--auth=trust", "-E", "UTF8", "--locale=C", "--no-instructions"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = free_port()
        # Durable as a deployment would be: the figures include the commit's flush.
        self.proc = subprocess.Popen(self.as_user + [PG_BIN + "/postgres", "-D", self.dir + "/data", "-p",
                                                     str(self.port), "-k", self.dir, "-c",
                                                     "listen_addresses=127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run([PG_BIN + "/pg_isready", "-q", "-h", "127.0.0.1", "-p",
                                           str(self.port)]).returncode == 0, "PostgreSQL")
        self.dbs = 0

    def database(self):
        self.dbs += 1
        name = "bench%d" % self.dbs
        subprocess.run(["psql", "-q", "-h", "127.0.0.1", "-p", str(self.port), "-U", "nimbrel", "-d",
                        "postgres", "-c", "CREATE DATABASE " + name], check=True)
        return "postgresql://nimbrel@127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class Swift:
    """A one-node Swift with its S3 interface (scripts/swift-store.sh); stops when its input closes."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nimbrel-bench-swift-")
        self.proc = subprocess.Popen([SWIFT_STORE, self.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("swift-store ready "):
            raise RuntimeError("the Swift store did not start")
        self.endpoint = line.split()[-1]
        self.buckets = 0

    def args(self):
        self.buckets += 1
        return ["--objects", "s3://bench%d?endpoint=%s" % (self.buckets, self.endpoint),
                "--objects-key-file", self.dir + "/s3.key"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Deployment:
    def __init__(self, binary, instances, metadata=None, objects=()):
        self.data = tempfile.mkdtemp(prefix="nimbrel-bench-")
        meta = ["--metadata", metadata] if metadata else []
        subprocess.run([binary, "user", "add", EMAIL, "--data", self.data] + meta,
                       input=(PASSWORD + "\n").encode(), check=True, stdout=subprocess.DEVNULL)
        self.procs, self.urls = [], []
        for _ in range(instances):
            port = free_port()
            self.procs.append(subprocess.Popen([binary, "serve", "--data", self.data, "--listen",
                                                "127.0.0.1:%d" % port] + meta + list(objects),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            url = "http://127.0.0.1:%d" % port
            wait_until(lambda: call("GET", url + "/api/v1/health")[0] == 200, "nimbrel-server")
            self.urls.append(url)

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=120)
        shutil.rmtree(self.data, ignore_errors=True)


def call(method, url, body=None, token=None, raw=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read()


class Stream:
    """A device's event stream: a raw WebSocket client that reads text frames."""

    def __init__(self, base, token):
        host, port = base[len("http://"):].split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /api/v1/sync/events HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Authorization: Bearer %s\r\n\r\n" % (host, port, key, token)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(4096)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head
        assert self.next()["type"] == "connected"

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the event stream ended")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next(self):
        _, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._read(2), "big")
        elif n == 127:
            n = int.from_bytes(self._read(8), "big")
        return json.loads(self._read(n))

    def next_change(self):
        while True:
            m = self.next()
            if m["type"] == "file_change":
                return m["data"]


def upload(base, token, path, content):
    sha = hashlib.sha256(content).hexdigest()
    _, body = call("POST", base + "/api/v1/sync/upload-url",
                   {"path": path, "sha256": sha, "sizeBytes": len(content),
                    "contentType": "application/octet-stream"}, token)
    put = time.monotonic()
    status, _ = call("PUT", json.loads(body)["uploadUrl"], raw=content)
    assert status == 200, status
    return put


def measure(dep, args, tag):
    _, body = call("POST", dep.urls[0] + "/api/v1/auth/login", {"email": EMAIL, "password": PASSWORD})
    token = json.loads(body)["accessToken"]
    times = []
    start = time.monotonic()
    for i in range(args.uploads):
        t = time.monotonic()
        upload(dep.urls[i % len(dep.urls)], token, "/u/%s-%d.bin" % (tag, i),
               b"%d " % i + os.urandom(1019))
        times.append(time.monotonic() - t)

    # Committed, not only sent: with an S3 store the service settles an upload after the store's answer.
    def committed():
        _, body = call("GET", dep.urls[0] + "/api/v1/sync/manifest", token=token)
        return sum(f["path"].startswith("/u/%s-" % tag) for f in json.loads(body)["files"]) >= args.uploads
    wait_until(committed, "the uploads' commits", timeout=600)
    rate = args.uploads / (time.monotonic() - start)

    streams = [Stream(dep.urls[i % len(dep.urls)], token) for i in range(args.streams)]
    # The changes of the uploads above have been pushed already; drop them.
    for s in streams:
        s.sock.settimeout(0.2)
        try:
            while True:
                s.next()
        except (socket.timeout, TimeoutError):
            pass
        s.sock.settimeout(30)
    fan, from_put = [], []
    for i in range(args.changes):
        path = "/fan/%s-%d.txt" % (tag, i)
        put = upload(dep.urls[0], token, path, b"fan-out %d" % i)
        committed = time.monotonic()
        pending = set(range(len(streams)))
        while pending:
            buffered = any(streams[j].buf for j in pending)
            ready, _, _ = select.select([streams[j].sock for j in pending if not streams[j].buf], [], [],
                                        0 if buffered else 10)
            for j in list(pending):
                if streams[j].buf or streams[j].sock in ready:
                    change = streams[j].next_change()
                    assert change["path"] == path, (change, path)
                    pending.discard(j)
            if not ready and all(not streams[j].buf for j in pending):
                raise RuntimeError("a change did not reach every stream within 10 s")
        done = time.monotonic()
        fan.append(done - committed)
        from_put.append(done - put)
    for s in streams:
        s.sock.close()
    fan.sort()
    from_put.sort()
    return {"uploads/s": rate, "upload p50 ms": statistics.median(times) * 1000,
            "PUT->all p50 ms": statistics.median(from_put) * 1000,
            "PUT->all p95 ms": from_put[max(0, int(len(from_put) * 0.95) - 1)] * 1000,
            "answer->all p95": fan[max(0, int(len(fan) * 0.95) - 1)] * 1000}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--uploads", type=int, default=300)
    ap.add_argument("--streams", type=int, default=8)
    ap.add_argument("--changes", type=int, default=100)
    args = ap.parse_args()
    binary = os.path.realpath(args.server)
    results = {}
    dep = Deployment(binary, 1)
    try:
        results["embedded"] = measure(dep, args, "e")
    finally:
        dep.stop()
    pg = Postgres()
    swift = None
    try:
        for name, n, s3 in (("pg x1", 1, False), ("pg x2", 2, False), ("s3 x1", 1, True), ("s3 x2", 2, True)):
            if s3 and swift is None:
                swift = Swift()
            dep = Deployment(binary, n, pg.database(), swift.args() if s3 else ())
            try:
                results[name] = measure(dep, args, name.replace(" ", ""))
            finally:
                dep.stop()
    finally:
        if swift is not None:
            swift.stop()
        pg.stop()
    names = list(results)
    print("%-16s" % "" + "".join("%12s" % n for n in names))
    for key in results[names[0]]:
        print("%-16s" % key + "".join("%12.1f" % results[n][key] for n in names))


if __name__ == "__main__":
    sys.exit(main())

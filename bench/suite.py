#!/usr/bin/env python3
"""The end-to-end benchmark suite (started by bench/run.sh, which sets up a private keyring).

Every figure is the median of several runs and is printed beside its limit, measured in the same
run on the same machine with the same files:

  upload     first upload of "small" to nimbrel-server, daemon start to its "synced" state line;
             limit: the same files PUT by curl to the service's pre-signed upload URLs, four curl
             processes at once, each on one kept-alive connection
  upload-huge  first upload of "huge" (many tiny files) with the daemon's CPU time, and the peak
             resident memory of a freshly started nimbrel-server while it serves their manifest
  big        "big" uploaded (daemon start to "synced") and downloaded by a second device; limit:
             curl, four at once, PUT to and GET from the service's pre-signed URLs
  warm       restart with nothing changed, engine start to "synced" (from the daemon's own state
             lines); limit: a stat-only walk, find -printf
  hash       one full hashing scan (scan_timer, every core) against one core of openssl dgst -sha256
             over the same files, both from the page cache
  footprint  resident memory idle with "small" synced, peak resident memory while reconciling
             "huge", CPU time over the idle time
  latency    edit-to-other-device latency: two daemons of one account, median over 20 edits
  live       live work at scale, with the daemon running: the time from the last local event of a
             deleted tree of 3,600 entries until the service no longer holds any of it, and the
             count of uploads while an archive of a few thousand files is extracted into a new folder
             (once per file is the floor)
  scale      growth with the tree: first sync, warm restart (with the bytes it read from the disk,
             /proc/PID/io read_bytes) and peak resident memory for 10,000 and 100,000 tiny files
             (0-64 bytes, as "huge"), and 1,000,000 with --scale (the million's first sync alone
             takes the better part of an hour on two cores)
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MTIME = 1_700_000_000  # fixed modification time of every generated entry
PASSWORD = "bench password 1"
KIB, MIB = 1024, 1024 * 1024


# ---------------------------------------------------------------- datasets


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def _fix_dir_times(root):
    for d, _, _ in os.walk(root, topdown=False):
        os.utime(d, (MTIME, MTIME))


def gen_tree(root, count, min_size, max_size, seed):
    """`count` files of random size in a three-level tree of ten folders per level."""
    rng = random.Random(seed)
    per_leaf = max(1, count // 1000)
    for i in range(count):
        leaf = i // per_leaf
        d = os.path.join(root, "d%d" % (leaf // 100 % 10), "e%d" % (leaf // 10 % 10), "f%d" % (leaf % 10))
        if i % per_leaf == 0:
            os.makedirs(d, exist_ok=True)
        _write(os.path.join(d, "file%06d.bin" % i), rng.randbytes(rng.randint(min_size, max_size)))
    _fix_dir_times(root)


def gen_big(root, count, size, seed):
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    for i in range(count):
        _write(os.path.join(root, "big%d.bin" % i), rng.randbytes(size))
    _fix_dir_times(root)


def files_of(root):
    out = []
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for n in sorted(names):
            out.append(os.path.join(d, n))
    return out


# ---------------------------------------------------------------- processes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.01)


class Server:
    """A fresh nimbrel-server on loopback with its own data folder."""

    def __init__(self, binary, scratch):
        self.binary = binary
        self.data = tempfile.mkdtemp(prefix="server-", dir=scratch)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log = open(os.path.join(self.data, "..", os.path.basename(self.data) + ".log"), "w")
        self.proc = subprocess.Popen([binary, "serve", "--data", self.data, "--listen", "127.0.0.1:%d" % self.port],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self._up, 30, "nimbrel-server to listen")

    def _up(self):
        if self.proc.poll() is not None:
            raise RuntimeError("nimbrel-server ended at start")
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            c.request("GET", "/api/v1/health")
            return c.getresponse().status == 200
        except OSError:
            return False

    def restart(self):
        """Stops the service and starts it again on the same data and port (a fresh peak memory)."""
        self.proc.terminate()
        self.proc.wait(30)
        self.proc = subprocess.Popen([self.binary, "serve", "--data", self.data, "--listen", "127.0.0.1:%d" % self.port],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self._up, 30, "nimbrel-server to listen again")

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def add_user(self, email):
        subprocess.run([self.binary, "user", "add", email, "--data", self.data], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.log.close()
        shutil.rmtree(self.data, ignore_errors=True)


class Api:
    """The service's REST calls that the limits need, on one kept-alive connection."""

    def __init__(self, server, email):
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        answer = self._call("POST", "/api/v1/auth/login", {"email": email, "password": PASSWORD}, auth=False)
        self.token = answer["accessToken"]

    def _call(self, method, path, body, auth=True):
        headers = {"Content-Type": "application/json"}
        if auth:
            headers["Authorization"] = "Bearer " + self.token
        self.conn.request(method, path, json.dumps(body), headers)
        r = self.conn.getresponse()
        data = r.read()
        if r.status // 100 != 2:
            raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:200]))
        return json.loads(data) if data else {}

    def upload_url(self, path, local):
        with open(local, "rb") as f:
            data = f.read()
        ctype = "application/octet-stream"
        self._call("POST", "/api/v1/files", {"path": path, "isDirectory": False, "mimeType": ctype})
        answer = self._call("POST", "/api/v1/sync/upload-url", {
            "path": path, "sha256": hashlib.sha256(data).hexdigest(), "sizeBytes": len(data), "contentType": ctype})
        return answer["uploadUrl"]

    def paths(self):
        """Every path the service holds for the account, from its manifest."""
        self.conn.request("GET", "/api/v1/sync/manifest", headers={"Authorization": "Bearer " + self.token})
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError("manifest: %d" % r.status)
        found = set()

        def walk(v):
            if isinstance(v, dict):
                if isinstance(v.get("path"), str):
                    found.add(v["path"])
                for x in v.values():
                    walk(x)
            elif isinstance(v, list):
                for x in v:
                    walk(x)

        walk(json.loads(data))
        return found

    def download_url(self, path):
        return self._call("POST", "/api/v1/sync/download-url", {"path": path})["downloadUrl"]


def curl_parallel(jobs, streams=4):
    """Runs `jobs` (lists of curl option lines, one transfer each) in `streams` curl processes at
    once, each taking its share on one kept-alive connection; returns the seconds taken."""
    shards = [jobs[i::streams] for i in range(streams) if jobs[i::streams]]
    configs = []
    for shard in shards:
        f = tempfile.NamedTemporaryFile("w", suffix=".curl", delete=False)
        # "next" between transfers, so that one's options do not carry over to the following one.
        f.write("next\n".join("\n".join(job) + "\n" for job in shard))
        f.close()
        configs.append(f.name)
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-sS", "--fail", "-K", c], stdout=subprocess.DEVNULL) for c in configs if c]
    codes = [p.wait() for p in procs]
    took = time.monotonic() - start
    for c in configs:
        os.unlink(c)
    if any(codes):
        raise RuntimeError("curl failed: %s" % codes)
    return took


def q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def curl_put_jobs(pairs):
    return [["url = " + q(url), "upload-file = " + q(local), "output = \"/dev/null\"",
             "header = \"Content-Type: application/octet-stream\""] for url, local in pairs]


def curl_get_jobs(pairs):
    return [["url = " + q(url), "output = " + q(out)] for url, out in pairs]


class Device:
    """One HOME with its configuration, sync folder and daemon."""

    def __init__(self, bins, scratch, server, name):
        self.bins = bins
        self.home = tempfile.mkdtemp(prefix=name + "-", dir=scratch)
        self.folder = os.path.join(self.home, "Sync")
        os.makedirs(os.path.join(self.home, ".nimbrel"))
        os.makedirs(self.folder)
        with open(os.path.join(self.home, ".nimbrel", "config.json"), "w") as f:
            json.dump({"serverUrl": server.url, "syncFolder": self.folder,
                       "selectiveSync": {"include": None, "exclude": None}}, f)
        self.env = dict(os.environ, HOME=self.home)
        self.proc = None
        self.lines = []  # (monotonic time, line) of the daemon's output
        self.lock = threading.Lock()

    def start(self):
        self.lines = []
        self.started = time.monotonic()
        self.proc = subprocess.Popen([self.bins["sync"]], env=self.env, cwd=self.home, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        wait_for(lambda: self.seen("IPC server listening on") is not None, 30, "the daemon's control socket")

    def _read(self, proc):
        for raw in proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace")))

    def seen(self, text, after=0.0):
        """The time the first line holding `text` arrived after `after`, or None."""
        with self.lock:
            for t, line in self.lines:
                if t >= after and text in line:
                    return t
        return None

    def cli(self, *args, stdin=""):
        return subprocess.run([self.bins["sync"], *args], env=self.env, cwd=self.home, input=stdin, text=True,
                              capture_output=True, timeout=60)

    def login(self, email):
        r = self.cli("login", stdin="\n%s\n%s\n" % (email, PASSWORD))
        if r.returncode != 0:
            raise RuntimeError("login: " + r.stderr)

    def state(self):
        r = self.cli("status")
        words = r.stdout.split()
        return words[1] if r.returncode == 0 and len(words) > 1 else ""

    def wait_synced(self, timeout):
        """Polls the status until "synced"; returns the seconds since the daemon started."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.state()
            if s == "synced":
                return time.monotonic() - self.started
            if s == "error" or time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("daemon did not reach synced (state %r):\n%s" % (s, self.output()[-3000:]))
            time.sleep(0.02)

    def wait_synced_line(self, timeout):
        """Waits for the daemon's own "State: synced" line of this start and returns the seconds since
        the daemon started. The daemon prints every change of state, so this is the moment its status
        turns to synced; reading its output costs the machine nothing, where asking its status every few
        milliseconds would start a process each time and take a share of the cores the transfers need."""
        deadline = time.monotonic() + timeout
        while True:
            t = self.seen("State: synced")
            if t is not None:
                return t - self.started
            if self.seen("State: error") is not None or time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("daemon did not reach synced:\n%s" % self.output()[-3000:])
            time.sleep(0.01)

    def engine_time(self):
        """Engine start to "synced", from the daemon's own state lines of this start."""
        begin = self.seen("State: syncing")
        end = self.seen("State: synced", begin or 0)
        if begin is None or end is None:
            raise RuntimeError("no state lines:\n" + self.output()[-3000:])
        return end - begin

    def output(self):
        with self.lock:
            return "".join(line for _, line in self.lines)

    def proc_status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])  # KiB
        return 0

    def read_bytes(self):
        """The bytes the daemon has made the disk read so far (page-cache hits are not counted)."""
        with open("/proc/%d/io" % self.proc.pid) as f:
            for line in f:
                if line.startswith("read_bytes:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(60)
        self.proc = None

    def signed_in_empty(self, email):
        """Starts the daemon, signs in (its first sync has nothing to do) and stops it again."""
        self.start()
        self.login(email)
        self.wait_synced(120)
        self.stop()

    def remove(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def place(dataset, folder):
    """Puts the dataset into a sync folder as hard links (no copying), then lets a little more than
    the file system's timestamp step pass, so that the files' change times are settled by the time
    the daemon reads them, as they would be for files that existed before."""
    for name in os.listdir(dataset):
        subprocess.run(["cp", "-al", os.path.join(dataset, name), folder], check=True)
    time.sleep(2.5)



def warm_cache(root):
    for p in files_of(root):
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass


# ---------------------------------------------------------------- the figures


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, value, limit, ratio, target, note=""):
        self.rows.append((name, value, limit, ratio, target, note))
        print("  %-34s %-16s %-18s %-8s %-14s %s" % (name, value, limit, ratio, target, note), flush=True)

    def print(self):
        print()
        head = ("benchmark", "median", "limit (same run)", "ratio", "target", "")
        w = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(5)]
        fmt = "  ".join("%%-%ds" % x for x in w) + "  %s"
        print(fmt % head)
        print(fmt % (tuple("-" * x for x in w) + ("",)))
        for r in self.rows:
            print(fmt % r)


def med(xs):
    return statistics.median(xs)


def bench_upload(a, bins, data, table):
    """First upload of small, daemon start to synced; limit: curl PUT of the same files."""
    ours, limit = [], []
    files = files_of(data["small"])
    for run in range(a.runs):
        server = Server(bins["server"], a.scratch)
        try:
            server.add_user("ann@bench")
            dev = Device(bins, a.scratch, server, "upload")
            dev.signed_in_empty("ann@bench")
            place(data["small"], dev.folder)
            dev.start()
            ours.append(dev.wait_synced_line(3600))
            print("    upload run %d: %.2f s" % (run + 1, ours[-1]), flush=True)
            dev.remove()

            server.add_user("limit@bench")
            api = Api(server, "limit@bench")
            pairs = [(api.upload_url("/" + os.path.relpath(p, data["small"]), p), p) for p in files]
            limit.append(curl_parallel(curl_put_jobs(pairs)))
            print("    curl run %d: %.2f s" % (run + 1, limit[-1]), flush=True)
        finally:
            server.stop()
    n = len(files)
    table.add("1 first upload, small (%d files)" % n, "%.2f s" % med(ours),
              "%.2f s (%d files/s)" % (med(limit), n / med(limit)), "%.1fx" % (med(ours) / med(limit)),
              "<= 10 s", "curl: files PUT only, URLs fetched beforehand")


def bench_upload_huge(a, bins, data, table):
    """First upload of huge (many tiny files), daemon start to synced, with the daemon's CPU time; then
    the service's peak memory while it serves that account's manifest (restarted, so the peak is the
    manifest's)."""
    took, cpu, peaks, upload_peaks = [], [], [], []
    for run in range(a.runs):
        server = Server(bins["server"], a.scratch)
        try:
            server.add_user("huge@bench")
            dev = Device(bins, a.scratch, server, "upload-huge")
            dev.signed_in_empty("huge@bench")
            place(data["huge"], dev.folder)
            dev.start()
            took.append(dev.wait_synced_line(7200))
            cpu.append(dev.cpu_seconds())
            upload_peaks.append(server.peak_kib())
            dev.remove()
            server.restart()
            n = len(Api(server, "huge@bench").paths())
            peaks.append(server.peak_kib())
            print("    huge upload run %d: %.2f s, %.1f s CPU; service peak %d KiB taking them, %d KiB serving %d "
                  "entries" % (run + 1, took[-1], cpu[-1], upload_peaks[-1], peaks[-1], n), flush=True)
        finally:
            server.stop()
    n = len(files_of(data["huge"]))
    table.add("1 first upload, huge (%d files)" % n, "%.2f s" % med(took), "-", "-", "<= 30 s",
              "daemon CPU %.1f s" % med(cpu))
    table.add("6 service peak RSS, huge manifest", "%.1f MiB" % (med(peaks) / KIB), "-", "-", "<= 100 MiB",
              "VmHWM of a fresh nimbrel-server; %.1f MiB taking the upload" % (med(upload_peaks) / KIB))


def bench_big(a, bins, data, table):
    """Big files up (daemon start to synced) and down (a second device); limit curl, four at once."""
    files = files_of(data["big"])
    total = sum(os.path.getsize(p) for p in files)
    up, down, lup, ldown = [], [], [], []
    for run in range(a.runs):
        server = Server(bins["server"], a.scratch)
        try:
            server.add_user("ann@bench")
            src = Device(bins, a.scratch, server, "big-up")
            dst = Device(bins, a.scratch, server, "big-down")
            src.signed_in_empty("ann@bench")
            dst.signed_in_empty("ann@bench")
            place(data["big"], src.folder)
            src.start()
            up.append(src.wait_synced_line(3600))
            src.remove()
            dst.start()
            down.append(dst.wait_synced_line(3600))
            # The folder's own marker (a hidden file the name rule keeps local) is not one of the files.
            got = sum(os.path.getsize(p) for p in files_of(dst.folder)
                      if not os.path.basename(p).startswith((".", "~")))
            if got != total:
                raise RuntimeError("the second device holds %d bytes, not %d" % (got, total))
            dst.remove()
            print("    big run %d: up %.2f s, down %.2f s" % (run + 1, up[-1], down[-1]), flush=True)

            server.add_user("limit@bench")
            api = Api(server, "limit@bench")
            pairs = [(api.upload_url("/" + os.path.basename(p), p), p) for p in files]
            lup.append(curl_parallel(curl_put_jobs(pairs)))
            outdir = tempfile.mkdtemp(prefix="curl-", dir=a.scratch)
            gets = [(api.download_url("/" + os.path.basename(p)), os.path.join(outdir, os.path.basename(p)))
                    for p in files]
            ldown.append(curl_parallel(curl_get_jobs(gets)))
            shutil.rmtree(outdir)
            print("    curl run %d: up %.2f s, down %.2f s" % (run + 1, lup[-1], ldown[-1]), flush=True)
        finally:
            server.stop()
    mb = total / MIB
    for name, ours, lim in (("up", up, lup), ("down", down, ldown)):
        r = (mb / med(ours)) / (mb / med(lim))
        table.add("2 big %s (%d x %d MiB)" % (name, len(files), total // len(files) // MIB),
                  "%.0f MiB/s" % (mb / med(ours)), "%.0f MiB/s" % (mb / med(lim)), "%.0f%%" % (100 * r),
                  ">= 60% of limit", "ours: daemon start to synced")


def bench_warm_and_footprint(a, bins, data, table):
    """Warm restarts of small and huge; memory and CPU."""
    server = Server(bins["server"], a.scratch)
    try:
        rows = {}
        for name in ("small", "huge"):
            # An account per dataset: a device of one account would fetch the other's files.
            server.add_user(name + "@bench")
            dev = Device(bins, a.scratch, server, "warm-" + name)
            dev.signed_in_empty(name + "@bench")
            place(data[name], dev.folder)
            dev.start()
            first = dev.wait_synced(7200)
            peak_first = dev.proc_status("VmHWM")
            print("    %s first sync: %.2f s, peak RSS %d KiB" % (name, first, peak_first), flush=True)
            dev.stop()
            times, peaks, finds, reads = [], [], [], []
            for run in range(a.runs):
                dev.start()
                dev.wait_synced(600)
                times.append(dev.engine_time())
                peaks.append(dev.proc_status("VmHWM"))
                reads.append(dev.read_bytes())
                if run < a.runs - 1 or name != "small":
                    dev.stop()
                start = time.monotonic()
                subprocess.run(["find", dev.folder, "-printf", "%s %T@ %C@ %i\n"], stdout=subprocess.DEVNULL,
                               check=True)
                finds.append(time.monotonic() - start)
                print("    %s warm run %d: %.3f s (find %.3f s), peak RSS %d KiB, %d bytes read from disk" %
                      (name, run + 1, times[-1], finds[-1], peaks[-1], reads[-1]), flush=True)
            rows[name] = (times, finds, peak_first, peaks, reads)
            if name == "small":
                # Idle with small synced: resident memory after the idle time, CPU used during it.
                cpu0 = dev.cpu_seconds()
                time.sleep(a.idle)
                idle_cpu = dev.cpu_seconds() - cpu0
                idle_rss = dev.proc_status("VmRSS")
                dev.stop()
                rows["idle"] = (idle_rss, idle_cpu)
            dev.remove()
        for name, target in (("small", "<= 0.15 s"), ("huge", "<= 0.8 s")):
            if name in rows and a.want("warm"):
                times, finds, _, _, reads = rows[name]
                table.add("3 warm restart, %s" % name, "%.3f s" % med(times), "%.3f s (find)" % med(finds),
                          "%.1fx" % (med(times) / med(finds)), target,
                          "engine start to synced; at most %d bytes read from disk" % max(reads))
        if a.want("footprint"):
            if "idle" in rows:
                rss, cpu = rows["idle"]
                table.add("6 idle RSS, small synced", "%.1f MiB" % (rss / KIB), "-", "-", "<= 20 MiB")
                table.add("6 idle CPU over %d s" % a.idle, "%.2f s" % cpu, "-", "-", "< 1 s per 300 s")
            _, _, peak_first, peaks, _ = rows["huge"]
            table.add("6 peak RSS, huge first sync", "%.1f MiB" % (peak_first / KIB), "-", "-", "<= 40 MiB")
            table.add("6 peak RSS, huge warm restart", "%.1f MiB" % (med(peaks) / KIB), "-", "-", "<= 40 MiB")
    finally:
        server.stop()


def sync_and_restart(a, bins, server, dataset, name):
    """A first sync of `dataset` on a new device, then warm restarts; returns (first sync seconds, its
    peak KiB, warm seconds, warm peaks KiB, warm read bytes)."""
    server.add_user(name + "@bench")
    dev = Device(bins, a.scratch, server, name)
    try:
        dev.signed_in_empty(name + "@bench")
        place(dataset, dev.folder)
        dev.start()
        first = dev.wait_synced(7200)
        peak_first = dev.proc_status("VmHWM")
        print("    %s first sync: %.2f s, peak RSS %d KiB" % (name, first, peak_first), flush=True)
        dev.stop()
        times, peaks, reads = [], [], []
        for run in range(a.runs):
            dev.start()
            dev.wait_synced(3600)
            times.append(dev.engine_time())
            peaks.append(dev.proc_status("VmHWM"))
            reads.append(dev.read_bytes())
            dev.stop()
            print("    %s warm run %d: %.3f s, peak RSS %d KiB, %d bytes read from disk" %
                  (name, run + 1, times[-1], peaks[-1], reads[-1]), flush=True)
        return first, peak_first, times, peaks, reads
    finally:
        dev.remove()


def bench_scale(a, bins, data, table):
    """First sync, warm restart and peak memory as the tree grows, tiny files at every size."""
    server = Server(bins["server"], a.scratch)
    try:
        for n, key in a.scale_sizes:
            first, peak_first, times, peaks, reads = sync_and_restart(a, bins, server, data[key], "scale%d" % n)
            table.add("8 scale %d: first sync" % n, "%.1f s" % first, "-", "-", "-",
                      "peak RSS %.1f MiB" % (peak_first / KIB))
            target = {10_000: "<= 0.15 s", 100_000: "<= 0.8 s", 1_000_000: "<= 8 s"}.get(n, "-")
            mem = {100_000: "<= 40 MiB", 1_000_000: "<= 150 MiB"}.get(n, "-")
            table.add("8 scale %d: warm restart" % n, "%.3f s" % med(times), "-", "-", target,
                      "peak RSS %.1f MiB (%s), %d bytes read" % (med(peaks) / KIB, mem, max(reads)))
    finally:
        server.stop()


def bench_hash(a, bins, data, table):
    """A full hashing scan on every core against one core of openssl."""
    for name in ("small", "big"):
        root = data[name]
        files = files_of(root)
        warm_cache(root)
        ours, ssl = [], []
        for _ in range(a.runs):
            out = subprocess.run([bins["scan"], root], capture_output=True, text=True, check=True).stdout.split()
            ours.append(float(out[0]))
            start = time.monotonic()
            # One openssl process at a time: one core.
            subprocess.run(["xargs", "-0", "-n", "2000", "openssl", "dgst", "-sha256"],
                           input=b"\0".join(p.encode() for p in files), stdout=subprocess.DEVNULL, check=True)
            ssl.append(time.monotonic() - start)
        total = sum(os.path.getsize(p) for p in files) / MIB
        table.add("4 hashing scan, %s (%d MiB)" % (name, total), "%.0f MiB/s" % (total / med(ours)),
                  "%.0f MiB/s (openssl)" % (total / med(ssl)), "%.2fx" % (med(ssl) / med(ours)),
                  ">= 1.6x", "%d cores" % os.cpu_count())


def bench_latency(a, bins, table, edits=20):
    """A local edit on one device until the other device's file holds it, with both daemons running;
    median over `edits` edits of one file. The floor is the half-second settle of a saved file."""
    server = Server(bins["server"], a.scratch)
    devices = []
    try:
        server.add_user("ann@bench")
        for name in ("latency-a", "latency-b"):
            dev = Device(bins, a.scratch, server, name)
            devices.append(dev)
            dev.start()
            dev.login("ann@bench")
            dev.wait_synced(120)
        src, dst = (os.path.join(d.folder, "latency.txt") for d in devices)
        times = []
        for i in range(edits):
            content = ("edit %d " % i).encode() + os.urandom(64).hex().encode()
            t0 = time.monotonic()
            with open(src, "wb") as f:
                f.write(content)
            deadline = t0 + 30
            while True:
                try:
                    with open(dst, "rb") as f:
                        if f.read() == content:
                            break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError("edit %d did not arrive:\n%s" % (i, devices[1].output()[-3000:]))
                time.sleep(0.002)
            times.append(time.monotonic() - t0)
            time.sleep(0.3)
        print("    latency: " + " ".join("%.3f" % t for t in times), flush=True)
        table.add("5 edit-to-other-device latency (%d edits)" % edits, "%.3f s" % med(times), "0.500 s (settle)",
                  "%.2fx" % (med(times) / 0.5), "<= 0.7 s", "min %.3f s, max %.3f s" % (min(times), max(times)))
    finally:
        for d in devices:
            d.remove()
        server.stop()


def bench_live(a, bins, table):
    """A tree deleted while the daemon runs, until the service holds none of it; an archive extracted
    into a new folder while the daemon runs, counting the uploads."""
    folders, per = (10, 20) if a.quick else (60, 59)  # 60 x (1 + 59) + 1 = 3,601 entries
    members = 500 if a.quick else 3000
    archive = os.path.join(a.scratch, "live-archive.tar")
    if not os.path.exists(archive):
        src = tempfile.mkdtemp(prefix="archive-", dir=a.scratch)
        rng = random.Random(a.seed + 3)
        for i in range(members):
            member = os.path.join(src, "pkg", "d%02d" % (i % 30), "m%05d.txt" % i)
            os.makedirs(os.path.dirname(member), exist_ok=True)
            _write(member, rng.randbytes(rng.randint(64, 4096)))
        subprocess.run(["tar", "-cf", archive, "-C", src, "pkg"], check=True)
        shutil.rmtree(src)
    gone, uploads = [], []
    for run in range(a.runs):
        server = Server(bins["server"], a.scratch)
        dev = None
        try:
            server.add_user("ann@bench")
            api = Api(server, "ann@bench")
            dev = Device(bins, a.scratch, server, "live")
            tree = os.path.join(dev.folder, "tree")
            for d in range(folders):
                os.makedirs(os.path.join(tree, "d%02d" % d))
                for f in range(per):
                    _write(os.path.join(tree, "d%02d" % d, "f%03d" % f), b"%d %d" % (d, f))
            entries = 1 + folders * (1 + per)
            dev.start()
            dev.login("ann@bench")
            dev.wait_synced(600)
            wait_for(lambda: sum(p.startswith("/tree") for p in api.paths()) >= entries - 1, 120, "the tree on the service")
            time.sleep(1)
            shutil.rmtree(tree)
            last = time.monotonic()  # the last entry gone: its event is the last one
            wait_for(lambda: not any(p == "/tree" or p.startswith("/tree/") for p in api.paths()), 600,
                     "the deletion on the service")
            gone.append(time.monotonic() - last)
            dev.wait_synced(600)

            before = dev.output().count("Uploaded: ")
            subprocess.run(["tar", "-xf", archive, "-C", dev.folder], check=True)
            wait_for(lambda: sum(p.startswith("/pkg/") and p.endswith(".txt") for p in api.paths()) >= members, 600,
                     "the archive on the service")
            dev.wait_synced(600)
            time.sleep(2)  # late duplicates would show by now
            uploads.append(dev.output().count("Uploaded: ") - before)
            print("    live run %d: deletion of %d entries %.2f s, %d uploads for %d files" %
                  (run + 1, entries, gone[-1], uploads[-1], members), flush=True)
        finally:
            if dev:
                dev.remove()
            server.stop()
    table.add("6 deletion of a tree (%d entries) live" % (1 + folders * (1 + per)), "%.2f s" % med(gone), "", "",
              "<= 3 s", "last local event to the service without it")
    table.add("7 uploads, archive into a new folder", "%d" % med(uploads), "%d (one each)" % members,
              "%.2fx" % (med(uploads) / members), "1.00x", "daemon running while tar extracts")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", help="a Release build folder")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--runs", type=int)
    p.add_argument("--idle", type=float)
    p.add_argument("--seed", type=int, default=13)
    p.add_argument("--scratch")
    p.add_argument("--only", default="upload,upload-huge,big,warm,hash,footprint,latency,live,scale")
    p.add_argument("--scale", action="store_true", help="add 1,000,000 files to the scale figure")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    a.runs = a.runs or (2 if a.quick else 3)
    a.idle = a.idle if a.idle is not None else (10 if a.quick else 300)
    only = set(a.only.split(","))
    a.want = lambda what: what in only

    bins = {"sync": os.path.join(a.build, "daemon/cmd/nimbrel-sync/nimbrel-sync"),
            "server": os.path.join(a.build, "server/nimbrel-server"),
            "scan": os.path.join(a.build, "bench/scan_timer")}
    for b in bins.values():
        if not os.access(b, os.X_OK):
            sys.exit("missing %s: build nimbrel-sync, nimbrel-server and scan_timer in %s first" % (b, a.build))
    for tool in ("curl", "openssl", "find", "cp"):
        if shutil.which(tool) is None:
            sys.exit("missing " + tool)

    own_scratch = a.scratch is None
    a.scratch = os.path.abspath(a.scratch or tempfile.mkdtemp(prefix="nimbrel-bench-"))
    os.makedirs(a.scratch, exist_ok=True)
    data = {k: os.path.join(a.scratch, "data", k) for k in ("small", "big", "huge", "tiny", "million")}
    a.scale_sizes = [(1000 if a.quick else 10_000, "tiny"), (10_000 if a.quick else 100_000, "huge")]
    if a.scale:
        a.scale_sizes.append((1_000_000, "million"))
    sizes = {"small": 1000 if a.quick else 10_000, "big": (2, 32 * MIB) if a.quick else (8, 128 * MIB),
             "huge": 10_000 if a.quick else 100_000}
    try:
        # The live and latency figures make their own files; the others share these.
        if any(a.want(w) for w in ("upload", "upload-huge", "big", "warm", "hash", "footprint")):
            print("Generating datasets (seed %d) in %s" % (a.seed, a.scratch), flush=True)
            if not os.path.isdir(data["small"]):
                gen_tree(data["small"], sizes["small"], 1 * KIB, 64 * KIB, a.seed)
            if not os.path.isdir(data["big"]):
                gen_big(data["big"], *sizes["big"], a.seed + 1)
            if not os.path.isdir(data["huge"]):
                gen_tree(data["huge"], sizes["huge"], 0, 64, a.seed + 2)
        if a.want("scale"):
            # The same kind of file as "huge" at every size of the scale figure.
            for n, key in a.scale_sizes:
                if not os.path.isdir(data[key]):
                    print("Generating %d files for the scale figure" % n, flush=True)
                    gen_tree(data[key], n, 0, 64, a.seed + 2)
        table = Table()
        print("Running (%d runs each%s):" % (a.runs, ", quick" if a.quick else ""), flush=True)
        if a.want("hash"):
            bench_hash(a, bins, data, table)
        if a.want("upload"):
            bench_upload(a, bins, data, table)
        if a.want("upload-huge"):
            bench_upload_huge(a, bins, data, table)
        if a.want("warm") or a.want("footprint"):
            bench_warm_and_footprint(a, bins, data, table)
        if a.want("big"):
            bench_big(a, bins, data, table)
        if a.want("latency"):
            bench_latency(a, bins, table, 10 if a.quick else 20)
        if a.want("live"):
            bench_live(a, bins, table)
        if a.want("scale"):
            bench_scale(a, bins, data, table)
        table.print()
    finally:
        if own_scratch:
            shutil.rmtree(a.scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

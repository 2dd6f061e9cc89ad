#!/usr/bin/env python3
"""How nimbrel-server holds up under hostile load, measured on loopback against a given build.

    bench/server_hostile.py BUILD/server/nimbrel-server [--flood-seconds 10]

Prints three figures (best taken from a Release build):
  1. resident memory of the service while a 400 MiB body is sent, without a token, to a path that
     does not exist, and how long the refusal took to arrive;
  2. the median latency of GET /api/v1/health when idle and during a flood of wrong passwords
     (16 clients, --flood-seconds long), and for a build with the failure limit also with the limit
     lifted, so that every attempt is hashed;
  3. the service's CPU use with its descriptor limit at 64 while 80 idle clients hold connections
     (with the cap set above what the limit allows, so that accepting fails), also as the share of
     time its threads ran or waited for a core (which a busy machine does not hide), and whether it
     answers again once they are gone.
Every request goes to 127.0.0.1 only; every loop is bounded in count and time.
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


class Server:
    def __init__(self, binary, extra=(), nofile=None):
        self.data = tempfile.mkdtemp(prefix="nimbrel-hostile-")
        subprocess.run([binary, "user", "add", "ada@example.com", "--data", self.data],
                       input=b"right password\n", check=True, stdout=subprocess.DEVNULL)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([binary, "serve", "--data", self.data, "--listen", "127.0.0.1:0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=limit)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.rsplit(":", 1)[1])
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def busy_seconds(self):
        """Time its threads ran or waited for a core: a spinning thread adds wall time however busy the
        machine is."""
        total = 0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/schedstat") as f:
                    run, wait = f.read().split()[:2]
                total += int(run) + int(wait)
            except OSError:
                pass
        return total / 1e9

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.data, ignore_errors=True)


def request(port, text, timeout=10.0):
    """Sends one request; returns (status or None, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(text)
            answer = s.recv(4096)
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None
    except OSError:
        status = None
    return status, time.monotonic() - start


HEALTH = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def large_body(binary):
    server = Server(binary)
    try:
        idle = server.rss_mib()
        peak = idle
        size = 400 * 1024 * 1024
        piece = os.urandom(1024 * 1024)
        answer = b""
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
            s.sendall(b"POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
            s.setblocking(False)
            sent = 0
            while sent < size and not answer and time.monotonic() - start < 60:
                try:
                    answer = s.recv(4096)
                    break
                except BlockingIOError:
                    pass
                try:
                    sent += s.send(piece)
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    break
                peak = max(peak, server.rss_mib())
            s.setblocking(True)
            s.settimeout(30)
            if not answer:
                try:
                    answer = s.recv(4096)
                except OSError:
                    pass
        took = time.monotonic() - start
        peak = max(peak, server.rss_mib())
        status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none"
        print(f"large body: resident {idle:.0f} MiB idle, {peak:.0f} MiB at most while {sent / 2**20:.0f} MiB "
              f"were sent; answer {status} after {took:.2f} s")
    finally:
        server.stop()


def login_flood(binary, seconds, extra=(), label="login flood"):
    server = Server(binary, extra=extra)
    try:
        def median_health(n=60):
            times = []
            for _ in range(n):
                status, t = request(server.port, HEALTH)
                if status == 200:
                    times.append(t)
                time.sleep(0.02)
            return statistics.median(times) * 1000 if times else float("nan"), len(times)

        idle, _ = median_health()
        body = b'{"email":"ada@example.com","password":"wrong"}'
        login = b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (
            len(body), body)
        stop = time.monotonic() + seconds
        counts = {}
        lock = threading.Lock()

        def flood():
            while time.monotonic() < stop:
                status, _ = request(server.port, login)
                with lock:
                    counts[status] = counts.get(status, 0) + 1

        threads = [threading.Thread(target=flood) for _ in range(16)]
        for t in threads:
            t.start()
        time.sleep(1)
        busy, answered = median_health(int((seconds - 2) / 0.05))
        for t in threads:
            t.join()
        print(f"{label}: health median {idle:.2f} ms idle, {busy:.2f} ms during 16 clients sending wrong "
              f"passwords for {seconds} s ({answered} health answers); sign-in answers {dict(sorted(counts.items(), key=str))}")
    finally:
        server.stop()


def descriptors(binary):
    server = Server(binary, extra=["--max-connections", "1000"] if "--max-connections" in subprocess.run(
        [binary, "help"], capture_output=True, text=True).stdout else [], nofile=64)
    try:
        clients = []
        for _ in range(80):
            try:
                clients.append(socket.create_connection(("127.0.0.1", server.port), timeout=2))
            except OSError:
                break
        time.sleep(0.5)
        cpu, busy, wall = server.cpu_seconds(), server.busy_seconds(), time.monotonic()
        time.sleep(5)
        elapsed = time.monotonic() - wall
        share = (server.cpu_seconds() - cpu) / elapsed * 100
        runnable = (server.busy_seconds() - busy) / elapsed * 100
        for c in clients:
            c.close()
        recovered = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            status, _ = request(server.port, HEALTH, timeout=2)
            if status == 200:
                recovered = True
                break
            time.sleep(0.1)
        print(f"descriptor limit 64, {len(clients)} idle clients: service CPU {share:.0f}% of a core over 5 s, "
              f"running or ready to run {runnable:.0f}% of the time; "
              f"answers again after they leave: {'yes' if recovered else 'no'}")
    finally:
        server.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--flood-seconds", type=int, default=10)
    args = ap.parse_args()
    large_body(args.binary)
    login_flood(args.binary, args.flood_seconds)
    if "--max-login-failures" in subprocess.run([args.binary, "help"], capture_output=True, text=True).stdout:
        # Every wrong password hashed, as when a flood comes from many addresses at many accounts.
        login_flood(args.binary, args.flood_seconds, extra=["--max-login-failures", "1000000"],
                    label="login flood without the failure limit")
    descriptors(args.binary)


if __name__ == "__main__":
    sys.exit(main())

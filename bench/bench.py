#!/usr/bin/env python3
"""Measures the agent on loopback and prints its figures next to nginx's as a yardstick.

The agent runs pinned to CPU 0 with a loopback rosbridge stand-in and a snapshot kept fresh; wrk
runs pinned to CPU 1. nginx (one worker, also on CPU 0) answers every path with the identity
route's exact bytes, and each load case runs against nginx and the agent in turn. Every load run
is bounded by --duration; every process started here is ended by its PID.

The paced case (16 connections, each pausing 2 ms between requests, on the identity route) gives
the CPU time each server spends per 100k requests, five times over, and the median ratio; with --syscalls the same load runs once more
under `strace -c -f -p PID` on each server and prints its system calls per request.
"""
import argparse
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT = STANDIN = ""
HOST = "127.0.0.1"
AGENT_PORT, NGINX_PORT, ROSBRIDGE_PORT = 18080, 18081, 19090

CONFIG = """{
  "identity": {"schemaVersion": 1, "protocolVersion": "1.2.0", "robotId": "bench-01",
    "displayName": "Bench robot", "model": "sim", "capabilities": ["navigation", "telemetry"],
    "rosbridgePort": %d, "isSimulator": true},
  "listenAddress": "%s", "httpPort": %d, "rosbridgeHost": "%s", "rosbridgePort": %d,
  "healthSnapshotPath": "%s"
}
"""

NGINX_CONF = """worker_processes 1;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 5s;
  server {
    listen %(host)s:%(port)d backlog=4096;
    location / {
      default_type application/json;
      return 200 '%(body)s';
    }
  }
}
"""


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class SnapshotWriter(threading.Thread):
    """Rewrites the health snapshot every half second, as the robot's own writer would."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.stop = path, threading.Event()

    def write(self):
        now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write('{"schemaVersion":1,"components":{"controller":"ready","lidar":"ready"},'
                    '"observedAt":"%s"}\n' % now)
        os.replace(tmp, self.path)

    def run(self):
        while not self.stop.wait(0.5):
            self.write()


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.01)
    return False


def http_get(port, path, timeout=2.0):
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_agent(config_path):
    proc = subprocess.Popen(["taskset", "-c", "0", AGENT, "-config", config_path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for_port(AGENT_PORT):
        stop(proc)
        raise SystemExit("agent did not start")
    return proc


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def wrk(port, path, conns, duration, close=False):
    cmd = ["taskset", "-c", "1", "wrk", "-t1", "-c", str(conns), "-d", "%ds" % duration,
           "--timeout", "2s", "--latency"]
    if close:
        cmd += ["-H", "Connection: close"]
    cmd.append("http://%s:%d%s" % (HOST, port, path))
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += int(m.group(1)) + int(m.group(3)) + int(m.group(4))
    return {"rps": rps, "p50": parse_latency(lat.get("50", "")),
            "p99": parse_latency(lat.get("99", "")), "errors": errors}


PACED_CONNS, PACED_PAUSE_MS, PACED_PATH, PACED_ROUNDS = 16, 2, "/api/v1/identity", 5


def paced_wrk(port, duration, work):
    """Runs wrk with every connection pausing PACED_PAUSE_MS between requests; returns requests."""
    script = os.path.join(work, "paced.lua")
    with open(script, "w") as f:
        f.write("function delay()\n  return %d\nend\n" % PACED_PAUSE_MS)
    cmd = ["taskset", "-c", "1", "wrk", "-t1", "-c", str(PACED_CONNS), "-d", "%ds" % duration,
           "--timeout", "2s", "-s", script, "http://%s:%d%s" % (HOST, port, PACED_PATH)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    return int(re.search(r"(\d+) requests in", out).group(1))


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def process_tree(pid):
    """pid and its children (nginx's master and its worker)."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [pid] + [int(c) for c in f.read().split()]


def paced_cpu(port, pids, duration, work):
    before = cpu_seconds(pids)
    requests = paced_wrk(port, duration, work)
    return (cpu_seconds(pids) - before) / max(requests, 1) * 1e5, requests


def strace_counts(port, pid, duration, work):
    """System calls of pid's threads per paced request: {call: (calls, errors)}, requests."""
    out = os.path.join(work, "strace-%d.txt" % pid)
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        requests = paced_wrk(port, duration, work)
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=10)
    counts = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d*)\s*(\w+)$", line)
            if m and m.group(3) != "total":
                counts[m.group(3)] = (int(m.group(1)), int(m.group(2) or 0))
    return counts, requests


def hold_idle_connections(port, count):
    """Opens count keep-alive connections, makes one request on each, and keeps them open."""
    sel = selectors.DefaultSelector()
    socks = []
    request = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection((HOST, port), timeout=2)
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    pending, deadline = set(socks), time.monotonic() + 10
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            try:
                if key.fileobj.recv(4096):
                    pending.discard(key.fileobj)
            except BlockingIOError:
                pass
    sel.close()
    return socks, len(pending)


def precise_cpu_seconds(pid):
    """The main thread's CPU time to the nanosecond (schedstat), where stat counts 10 ms ticks."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def scrape_cost(pid, port, count=2000, limit=30.0):
    """Agent CPU time and wall time per GET /metrics, one keep-alive connection, count scrapes
    or limit seconds, whichever comes first; also the answer's size."""
    request = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n"
    with socket.create_connection((HOST, port), timeout=2) as s:
        f = s.makefile("rb")
        size, done = 0, 0
        cpu0, t0 = precise_cpu_seconds(pid), time.monotonic()
        while done < count and time.monotonic() - t0 < limit:
            s.sendall(request)
            length = 0
            while True:
                line = f.readline()
                if line in (b"\r\n", b""):
                    break
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            size = len(f.read(length))
            done += 1
        cpu, wall = precise_cpu_seconds(pid) - cpu0, time.monotonic() - t0
    return cpu / max(done, 1), wall / max(done, 1), size


def startup_ms(config_path, runs=5):
    results = []
    for _ in range(runs):
        t0 = time.monotonic()
        proc = subprocess.Popen([AGENT, "-config", config_path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = t0 + 5
            while time.monotonic() < end:
                try:
                    if http_get(AGENT_PORT, "/healthz", timeout=0.5)[0] == 200:
                        results.append((time.monotonic() - t0) * 1000)
                        break
                except OSError:
                    time.sleep(0.0005)
        finally:
            stop(proc)
    return statistics.median(results) if results else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--duration", type=int, default=5, help="seconds per load run")
    ap.add_argument("--idle", type=int, default=2000, help="idle keep-alive connections to hold")
    ap.add_argument("--build", default="build-release", help="build folder, relative to the root")
    ap.add_argument("--syscalls", action="store_true",
                    help="also count system calls per paced request with strace")
    args = ap.parse_args()
    global AGENT, STANDIN
    AGENT = os.path.join(ROOT, args.build, "apps/velmora/cmd/velmora/velmora")
    STANDIN = os.path.join(ROOT, args.build, "examples/rosbridge_standin/rosbridge_standin")
    for tool in ("wrk", "nginx", "taskset"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            raise SystemExit("missing tool: %s (run scripts/setup.sh)" % tool)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))

    work = tempfile.mkdtemp(prefix="velmora-bench-")
    snapshot = os.path.join(work, "health.json")
    config_path = os.path.join(work, "velmora.json")
    with open(config_path, "w") as f:
        f.write(CONFIG % (ROSBRIDGE_PORT, HOST, AGENT_PORT, HOST, ROSBRIDGE_PORT, snapshot))
    writer = SnapshotWriter(snapshot)
    writer.write()
    writer.start()

    procs = []
    try:
        standin = subprocess.Popen(["taskset", "-c", "1", STANDIN, str(ROSBRIDGE_PORT)])
        procs.append(standin)
        if not wait_for_port(ROSBRIDGE_PORT):
            raise SystemExit("rosbridge stand-in did not start")

        start_ms = startup_ms(config_path)

        agent = start_agent(config_path)
        procs.append(agent)
        time.sleep(0.3)
        status, identity = http_get(AGENT_PORT, "/api/v1/identity")
        assert status == 200, status
        status, health = http_get(AGENT_PORT, "/api/v1/health")
        log("health report: %s" % health.decode().strip())
        idle_kib = rss_kib(agent.pid)
        socks, unanswered = hold_idle_connections(AGENT_PORT, args.idle)
        held_kib = rss_kib(agent.pid)
        for s in socks:
            s.close()
        if unanswered:
            log("warning: %d of %d idle connections got no answer" % (unanswered, args.idle))

        nginx_conf = os.path.join(work, "nginx.conf")
        with open(nginx_conf, "w") as f:
            f.write(NGINX_CONF % {"dir": work, "host": HOST, "port": NGINX_PORT,
                                  "body": identity.decode()})
        nginx = subprocess.Popen(["taskset", "-c", "0", "nginx", "-p", work, "-c", nginx_conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        if not wait_for_port(NGINX_PORT):
            raise SystemExit("nginx did not start")

        cases = [(path, c, False) for path in ("/healthz", "/api/v1/identity", "/api/v1/health")
                 for c in (1, 32, 256)]
        cases.append(("/healthz", 32, True))
        # A scrape takes a health report plus the figures; Prometheus asks one at a time.
        cases.append(("/metrics", 1, False))
        rows = []
        for path, conns, close in cases:
            ref = wrk(NGINX_PORT, path, conns, args.duration, close)
            got = wrk(AGENT_PORT, path, conns, args.duration, close)
            rows.append((path, conns, close, got, ref))
            log("done %s c=%d%s" % (path, conns, " new-conn" if close else ""))
        nginx_pids = process_tree(nginx.pid)
        paced = []
        # One run of each swings by a third on a shared machine; the median of five ratios,
        # each from back-to-back runs, holds still.
        for _ in range(PACED_ROUNDS):
            ref_cpu, _ = paced_cpu(NGINX_PORT, nginx_pids, args.duration, work)
            got_cpu, got_requests = paced_cpu(AGENT_PORT, [agent.pid], args.duration, work)
            paced.append((got_cpu, ref_cpu, got_requests))
        log("done paced")
        syscalls = []
        if args.syscalls:
            for name, port, pid in (("nginx", NGINX_PORT, nginx_pids[-1]),
                                    ("velmora", AGENT_PORT, agent.pid)):
                counts, requests = strace_counts(port, pid, args.duration, work)
                syscalls.append((name, counts, requests))
            log("done syscalls")
        peak_kib = rss_kib(agent.pid, "VmHWM")
        scrape_cpu, scrape_wall, scrape_bytes = scrape_cost(agent.pid, AGENT_PORT)

        print("velmora benchmark, %s, %ds per run, agent and nginx pinned to CPU 0, wrk to CPU 1"
              % (time.strftime("%Y-%m-%d %H:%M:%S"), args.duration))
        print("%-18s %5s %-9s %10s %7s %9s %9s %7s %7s %6s" % (
            "route", "conns", "mode", "req/s", "x nginx", "p50 ms", "p99 ms", "p99/ng", "errors",
            "ng p99"))
        for path, conns, close, got, ref in rows:
            print("%-18s %5d %-9s %10.0f %7.2f %9.3f %9.3f %7.2f %7d %6.3f" % (
                path, conns, "new-conn" if close else "keepalive", got["rps"],
                got["rps"] / ref["rps"], got["p50"], got["p99"], got["p99"] / ref["p99"],
                got["errors"], ref["p99"]))
        for got_cpu, ref_cpu, got_requests in paced:
            print("paced %s, %d conns, %d ms pause: CPU per 100k requests %.3f s, nginx %.3f s, "
                  "x nginx %.2f (%d requests)" % (PACED_PATH, PACED_CONNS, PACED_PAUSE_MS, got_cpu,
                                                  ref_cpu, got_cpu / ref_cpu, got_requests))
        print("paced CPU x nginx, median of %d: %.2f" % (
            len(paced), statistics.median(got / ref for got, ref, _ in paced)))
        for name, counts, requests in syscalls:
            per = lambda n: n / max(requests, 1)
            calls = sum(c for c, _ in counts.values())
            detail = ", ".join("%s %.2f%s" % (call, per(c), " (%.2f failed)" % per(e) if e else "")
                               for call, (c, e) in sorted(counts.items(), key=lambda i: -i[1][0])
                               if per(c) >= 0.01)
            print("system calls per paced request, %s: %.2f (%s; %d requests)" % (
                name, per(calls), detail, requests))
        print("RSS idle:              %8.2f MiB" % (idle_kib / 1024))
        print("RSS peak (VmHWM):      %8.2f MiB" % (peak_kib / 1024))
        print("RSS with %d idle keep-alive connections: %.2f MiB (+%.2f MiB, %.2f KiB each)" % (
            args.idle, held_kib / 1024, (held_kib - idle_kib) / 1024,
            (held_kib - idle_kib) / max(args.idle, 1)))
        print("start to first 200 on /healthz (median of 5): %.2f ms" % start_ms)
        print("one /metrics scrape (keep-alive, one after another): %.1f us agent CPU, %.1f us "
              "round trip, %d bytes" % (scrape_cpu * 1e6, scrape_wall * 1e6, scrape_bytes))
    finally:
        writer.stop.set()
        for p in reversed(procs):
            stop(p)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Puts the agent through hostile conditions on loopback and prints one line per fault.

Faults: 5000 idle plus 200 slow-header clients while fresh /healthz requests are timed; a file
descriptor limit of 64 with 200 connections, then recovery; SIGTERM under 256 keep-alive clients;
a log reader that has stopped reading; a health snapshot at the size limit; 64 clients asking for
health at once on a snapshot of many components at the size limit; 200 clients that ask for
/metrics (then health) on a 4 MB snapshot of long names and never read, with the agent's peak
RSS, /healthz meanwhile and after, its longest gap between watchdog pings and its SIGTERM time;
4100 idle connections against a descriptor limit of 4096, then a health report on a connection
opened before; a service manager that never reads NOTIFY_SOCKET; 64 clients polling health for
40 s against a rosbridge that waits for the probe to close, in a network namespace made for it
(root only) where TIME_WAIT ports are not reused. For the snapshot writer: 60 messages of one
4 MB status name each (the largest snapshot, the writer's RSS, the agent's controller state); and
SIGKILL while it writes, again and again (its new files left in the folder); a minute against a
rosbridge that closes after every subscribe and a minute against one that starts a 25 MiB frame
every time, in connections and log lines a minute. Every agent runs on an ephemeral loopback port
(or in its own namespace) with its own configuration, every loop is bounded in time and count,
and every process started here is ended by its PID.
"""
import argparse
import base64
import hashlib
import json
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

from bench import http_get, log, rss_kib

HOST = "127.0.0.1"
SNAPSHOT_LIMIT = 4 * 1024 * 1024

CONFIG = """{
  "identity": {"schemaVersion": 1, "protocolVersion": "1.2.0", "robotId": "faults-01",
    "displayName": "Fault robot", "model": "sim", "capabilities": ["navigation"],
    "rosbridgePort": %d, "isSimulator": true},
  "listenAddress": "%s", "httpPort": %d, "rosbridgeHost": "%s", "rosbridgePort": %d,
  "healthSnapshotPath": "%s"
}
"""
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: faults\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def snapshot_json(pad=0):
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    head = '{"schemaVersion":1,"components":{"controller":"ready","lidar":"ready"},'
    tail = '"observedAt":"%s"}\n' % now
    if pad <= 0:
        return (head + tail).encode()
    filler = '"padding":"%s",'
    size = len(head) + len(tail) + len(filler % "")
    return (head + filler % ("x" * (pad - size)) + tail).encode()


class Rosbridge(threading.Thread):
    """A loopback listener that accepts connections and closes them, as rosbridge's port would."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind((HOST, 0))
        self.sock.listen(1024)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
                conn.close()
            except OSError:
                pass


class Agent:
    """One agent process with its own folder, configuration, snapshot and port."""

    def __init__(self, binary, rosbridge_port, snapshot=None, nofile=None, stdout=None,
                 stderr=None, env=None, prefix=(), port=None):
        self.work = tempfile.mkdtemp(prefix="velmora-faults-")
        self.port = port or free_port()
        self.snapshot = os.path.join(self.work, "health.json")
        with open(self.snapshot, "wb") as f:
            f.write(snapshot if snapshot is not None else snapshot_json())
        config = os.path.join(self.work, "velmora.json")
        with open(config, "w") as f:
            f.write(CONFIG % (rosbridge_port, HOST, self.port, HOST, rosbridge_port,
                              self.snapshot))

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.out = stdout if stdout is not None else open(os.path.join(self.work, "out"), "wb")
        self.err = stderr if stderr is not None else open(os.path.join(self.work, "err"), "wb")
        command = list(prefix) + [binary, "-config", config]
        if env and "WATCHDOG_USEC" in env:
            # The agent heeds a watchdog only when WATCHDOG_PID names it: the shell names itself,
            # then becomes the agent.
            command = ["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh"] + command
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command, stdout=self.out, stderr=self.err, preexec_fn=limits,
                                     env=dict(os.environ, **(env or {})))

    def wait_ready(self, timeout=5.0):
        """Returns the seconds until /healthz first answered 200, or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                if http_get(self.port, "/healthz", timeout=0.5)[0] == 200:
                    return time.monotonic() - self.started
            except OSError:
                time.sleep(0.01)
        return None

    def terminate(self, timeout):
        """Sends SIGTERM; returns (exit status or None if still running, seconds waited)."""
        t0 = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = None
        return status, time.monotonic() - t0

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.out, self.err):
            if hasattr(f, "close"):
                f.close()
        subprocess.run(["rm", "-rf", self.work])


def take_response(buf):
    """Splits one complete answer off the front of buf: (status, rest) or (None, buf)."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None, buf
    head = buf[:end].decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    total = end + 4 + length
    if len(buf) < total:
        return None, buf
    return int(head.split(" ")[1]), buf[total:]


def timed_gets(port, count, duration, path="/healthz", interval=0.0):
    """Times up to count fresh-connection requests within duration, one every interval seconds
    at most; returns (ms list, failures)."""
    times, failures = [], 0
    end = time.monotonic() + duration
    for i in range(count):
        if time.monotonic() > end:
            break
        if interval and i:
            time.sleep(max(0.0, interval - (time.monotonic() - t0)))
        t0 = time.monotonic()
        try:
            status, _ = http_get(port, path, timeout=2.0)
            if status == 200:
                times.append((time.monotonic() - t0) * 1000)
            else:
                failures += 1
        except OSError:
            failures += 1
    return times, failures


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def describe(times):
    return "p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (pct(times, 0.5), pct(times, 0.99),
                                                      max(times) if times else float("nan"))


def flood(port, idle, slow, seconds, ready, report):
    """Holds idle silent connections and slow-header clients for seconds, reopening those the
    server closes; runs in its own process so that it does not slow the timed requests."""
    sel = selectors.DefaultSelector()
    slow_head = b"GET /healthz HTTP/1.1\r\nHost: faults\r\nX-Slow: " + b"a" * 4096
    state = {}  # socket -> (kind, bytes of the slow header sent)
    counts = {"idle_closed": 0, "slow_closed": 0, "connect_failed": 0}

    def open_one(kind):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((HOST, port))
        except BlockingIOError:
            pass
        except OSError:
            counts["connect_failed"] += 1
            s.close()
            return
        sel.register(s, selectors.EVENT_READ)
        state[s] = [kind, 0]

    for _ in range(idle):
        open_one("idle")
    for _ in range(slow):
        open_one("slow")
    ready.set()
    end = time.monotonic() + seconds
    next_drip = 0.0
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                continue
            kind = state.pop(s)[0]
            sel.unregister(s)
            s.close()
            counts[kind + "_closed"] += 1
            open_one(kind)
        now = time.monotonic()
        if now >= next_drip:
            # Each slow client sends one more byte of its header every 100 ms.
            next_drip = now + 0.1
            for s, st in list(state.items()):
                if st[0] == "slow" and st[1] < len(slow_head):
                    try:
                        st[1] += s.send(slow_head[st[1]:st[1] + 1])
                    except OSError:
                        pass
    held = len(state)
    for s in list(state):
        s.close()
    counts["held_at_end"] = held
    report.put(counts)


def fault_flood(binary, rosbridge, args):
    agent = Agent(binary, rosbridge.port)
    try:
        if agent.wait_ready() is None:
            return "5000 idle + 200 slow-header: agent did not start"
        base, base_fail = timed_gets(agent.port, 200, 5)
        ready, report = multiprocessing.Event(), multiprocessing.Queue()
        proc = multiprocessing.Process(target=flood, args=(agent.port, args.idle, args.slow,
                                                            args.flood_seconds, ready, report))
        proc.start()
        ready.wait(30)
        # Give the server a moment to accept the burst, then time fresh requests under it.
        time.sleep(0.5)
        # Spread over the flood, which the read-header timeout turns over every two seconds.
        times, fails = timed_gets(agent.port, 1000, args.flood_seconds - 1.0, interval=0.005)
        counts = report.get(timeout=args.flood_seconds + 30)
        proc.join(10)
        return ("%d idle + %d slow-header clients: fresh /healthz %s (%d ok, %d failed); "
                "alone %s; server closed %d slow and %d idle clients, %d held at end" % (
                    args.idle, args.slow, describe(times), len(times), fails, describe(base),
                    counts["slow_closed"], counts["idle_closed"], counts["held_at_end"]))
    finally:
        agent.close()


def fault_fd_limit(binary, rosbridge, args):
    agent = Agent(binary, rosbridge.port, nofile=64)
    socks = []
    try:
        if agent.wait_ready() is None:
            return "fd limit 64: agent did not start"
        # One kept-alive connection made before the exhaustion.
        kept = socket.create_connection((HOST, agent.port), timeout=2)
        kept.sendall(HEALTHZ)
        buf = kept.recv(4096)
        sel = selectors.DefaultSelector()
        for _ in range(200):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect((HOST, agent.port))
            except BlockingIOError:
                pass
            socks.append(s)
        for s in socks:
            try:
                s.send(HEALTHZ)
            except OSError:
                pass
            sel.register(s, selectors.EVENT_READ)
        answered, end = set(), time.monotonic() + 1.5
        while time.monotonic() < end and len(answered) < len(socks):
            for key, _ in sel.select(timeout=0.1):
                try:
                    if key.fileobj.recv(4096):
                        answered.add(key.fileobj)
                except OSError:
                    pass
        sel.close()
        t0 = time.monotonic()
        kept.sendall(HEALTHZ)
        kept.settimeout(2)
        try:
            kept_ok = kept.recv(4096).startswith(b"HTTP/1.1 200")
        except OSError:
            kept_ok = False
        kept_ms = (time.monotonic() - t0) * 1000
        kept.close()
        for s in socks:
            s.close()
        socks = []
        t0 = time.monotonic()
        recovered = None
        while time.monotonic() - t0 < 5:
            try:
                if http_get(agent.port, "/healthz", timeout=0.5)[0] == 200:
                    recovered = (time.monotonic() - t0) * 1000
                    break
            except OSError:
                time.sleep(0.005)
        with open(os.path.join(agent.work, "err"), "rb") as f:
            diagnostics = f.read().count(b"\n")
        return ("fd limit 64, 200 connections: %d answered while exhausted; kept connection %s "
                "in %.1f ms; fresh /healthz again %s after release; %d diagnostic lines" % (
                    len(answered), "answered" if kept_ok else "NOT answered", kept_ms,
                    "%.0f ms" % recovered if recovered is not None else "NOT within 5 s",
                    diagnostics))
    finally:
        for s in socks:
            s.close()
        agent.close()


def fault_sigterm(binary, rosbridge, args):
    agent = Agent(binary, rosbridge.port)
    try:
        if agent.wait_ready() is None:
            return "SIGTERM under load: agent did not start"
        sel = selectors.DefaultSelector()
        clients = {}
        requests = [HEALTHZ, b"GET /api/v1/identity HTTP/1.1\r\nHost: faults\r\n\r\n",
                    b"GET /api/v1/health HTTP/1.1\r\nHost: faults\r\n\r\n"]
        for i in range(args.clients):
            s = socket.create_connection((HOST, agent.port), timeout=2)
            s.setblocking(False)
            req = requests[i % len(requests)]
            s.send(req)
            clients[s] = {"req": req, "buf": b""}
            sel.register(s, selectors.EVENT_READ)
        counts = {"answers": 0, "200": 0, "503": 0, "other": 0, "torn": 0, "reset": 0,
                  "closed_clean": 0}
        term_at = time.monotonic() + 1.0
        stop_at = term_at + 8.0
        exited, term_sent = None, None
        while clients and time.monotonic() < stop_at:
            if exited is None and time.monotonic() >= term_at and agent.proc.poll() is None:
                agent.proc.send_signal(signal.SIGTERM)
                term_sent = time.monotonic()
                exited = False
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                c = clients[s]
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except ConnectionResetError:
                    counts["reset"] += 1
                    if c["buf"]:
                        counts["torn"] += 1
                    sel.unregister(s)
                    s.close()
                    del clients[s]
                    continue
                if not data:
                    counts["torn" if c["buf"] else "closed_clean"] += 1
                    sel.unregister(s)
                    s.close()
                    del clients[s]
                    continue
                c["buf"] += data
                while True:
                    status, rest = take_response(c["buf"])
                    if status is None:
                        break
                    c["buf"] = rest
                    counts["answers"] += 1
                    key = str(status) if str(status) in counts else "other"
                    counts[key] += 1
                    try:
                        s.send(c["req"])
                    except OSError:
                        pass
        for s in clients:
            s.close()
        status, waited = agent.terminate(10)
        exit_ms = (time.monotonic() - term_sent) * 1000 if term_sent else float("nan")
        return ("SIGTERM under %d keep-alive clients: %d answers (%d x 200, %d x 503, %d other), "
                "%d torn, %d resets, %d clean closes; exit status %s %.0f ms after SIGTERM" % (
                    args.clients, counts["answers"], counts["200"], counts["503"],
                    counts["other"], counts["torn"], counts["reset"], counts["closed_clean"],
                    status if status is not None else "none (still running)", exit_ms))
    finally:
        agent.close()


def full_pipe():
    """A pipe whose reader never reads, filled to the brim; returns (read end, write end)."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(w, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


def fault_stalled_log(binary, rosbridge, args):
    r, w = full_pipe()
    agent = Agent(binary, rosbridge.port, stdout=w)
    os.close(w)
    try:
        ready = agent.wait_ready(timeout=3.0)
        status, waited = agent.terminate(7.0)
        return ("stalled log reader (standard output a full pipe): /healthz %s; SIGTERM: %s" % (
            "answered %.0f ms after start" % (ready * 1000) if ready is not None
            else "NOT answered within 3 s",
            "exit status %d after %.0f ms" % (status, waited * 1000) if status is not None
            else "still running after 7 s (killed)"))
    finally:
        agent.close()
        os.close(r)


def health_load(port, stop, report):
    """Asks for health reports back to back until stopped; reports their times and last body."""
    times, body = [], b""
    while not stop.is_set() and len(times) < 2000:
        t0 = time.monotonic()
        try:
            _, body = http_get(port, "/api/v1/health", timeout=5)
            times.append((time.monotonic() - t0) * 1000)
        except OSError:
            pass
    report.put((times, body))


def fault_snapshot_limit(binary, rosbridge, args):
    results = []
    for size in (SNAPSHOT_LIMIT, SNAPSHOT_LIMIT + 1):
        agent = Agent(binary, rosbridge.port, snapshot=snapshot_json(size))
        try:
            if agent.wait_ready() is None:
                return "snapshot at the limit: agent did not start"
            stop, report = multiprocessing.Event(), multiprocessing.Queue()
            loader = multiprocessing.Process(target=health_load, args=(agent.port, stop, report))
            loader.start()
            time.sleep(0.3)
            healthz, hfail = timed_gets(agent.port, 300, 3.0)
            ident, ifail = timed_gets(agent.port, 300, 3.0, "/api/v1/identity")
            stop.set()
            health_ms, body = report.get(timeout=30)
            loader.join(10)
            status = "ready" if b'"status":"ready"' in body else (
                "degraded" if b'"status":"degraded"' in body else "?")
            results.append("%d B: health %s (%s, %d reports), /healthz %s, identity %s%s" % (
                size, describe(health_ms), status, len(health_ms), describe(healthz),
                describe(ident), ", %d failed" % (hfail + ifail) if hfail + ifail else ""))
        finally:
            agent.close()
    return "snapshot at the size limit: " + "; ".join(results)


def many_components_json(size):
    """A fresh snapshot of as many components as fit, padded with blanks to exactly size bytes."""
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    head = '{"schemaVersion":1,"components":{"controller":"ready"'
    tail = '},"observedAt":"%s"}' % now
    room = size - len(head) - len(tail)
    member = ',"component-%07d":"%s"'
    parts, used, i = [], 0, 0
    while used + len(member % (0, "offline")) <= room:
        part = member % (i, "ready" if i % 3 else "offline")
        parts.append(part)
        used += len(part)
        i += 1
    body = head + "".join(parts) + tail
    return (body + " " * (size - len(body))).encode(), i + 1


def ask_at_once(port, clients, limit, start, report):
    """Opens clients connections, sends one health request on each once every process has
    passed start, and reads the answers side by side; reports (ms until each whole 200 answer,
    failures, the first answer's body)."""
    socks = [socket.create_connection((HOST, port), timeout=5) for _ in range(clients)]
    request = b"GET /api/v1/health HTTP/1.1\r\nHost: faults\r\n\r\n"
    start.wait(30)
    sel = selectors.DefaultSelector()
    state = {}
    t0 = time.monotonic()
    for s in socks:
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        state[s] = {"buf": bytearray(), "body": None, "got": 0}
    times, failures, first = [], [], b""
    deadline = t0 + limit
    while state and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.1):
            s, st = key.fileobj, state[key.fileobj]
            if st["body"] is None:
                try:
                    chunk = s.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError as e:
                    chunk, reason = b"", str(e)
                if not chunk:
                    failures.append("closed before the header")
                    sel.unregister(s)
                    del state[s]
                    continue
                st["buf"] += chunk
                end = st["buf"].find(b"\r\n\r\n")
                if end < 0:
                    continue
                head = st["buf"][:end].decode("latin-1")
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                st["status"] = int(head.split(" ")[1])
                st["body"] = bytearray(length)
                rest = st["buf"][end + 4:]
                st["body"][:len(rest)] = rest
                st["got"] = len(rest)
            else:
                try:
                    n = s.recv_into(memoryview(st["body"])[st["got"]:])
                except BlockingIOError:
                    continue
                except OSError:
                    n = 0
                if n == 0:
                    failures.append("closed after %d of %d body bytes" % (st["got"],
                                                                          len(st["body"])))
                    sel.unregister(s)
                    del state[s]
                    continue
                st["got"] += n
            if st["body"] is not None and st["got"] == len(st["body"]):
                if st["status"] == 200:
                    times.append((time.monotonic() - t0) * 1000)
                    first = first or bytes(st["body"])
                else:
                    failures.append("status %d" % st["status"])
                sel.unregister(s)
                del state[s]
    failures += ["no whole answer within %.0f s" % limit] * len(state)
    for s in socks:
        s.close()
    report.put((times, failures, first))


def fault_concurrent_health(binary, rosbridge, args):
    clients = args.concurrent
    snapshot, components = many_components_json(SNAPSHOT_LIMIT)
    agent = Agent(binary, rosbridge.port, snapshot=snapshot)
    try:
        if agent.wait_ready() is None:
            return "concurrent health: agent did not start"
        # The clients, in a few processes so that reading the answers does not hold them up, and
        # the /healthz timer run apart from rosbridge's listener.
        askers = 4
        answers, healthz_report = multiprocessing.Queue(), multiprocessing.Queue()
        start = multiprocessing.Barrier(askers + 1)
        procs = [multiprocessing.Process(target=ask_at_once, args=(
            agent.port, clients // askers + (i < clients % askers), 10.0, start, answers))
            for i in range(askers)]
        timer = multiprocessing.Process(target=lambda: healthz_report.put(
            timed_gets(agent.port, 2000, 3.0, interval=0.005)))
        for p in procs:
            p.start()
        start.wait(30)
        timer.start()
        times, failures, body = [], [], b""
        for _ in procs:
            t, f, b = answers.get(timeout=60)
            times, failures, body = times + t, failures + f, body or b
        healthz, hfail = healthz_report.get(timeout=60)
        for p in procs + [timer]:
            p.join(10)
        whole = body.endswith(b"}\n") and body.count(b'"component-') + 1 == components
        return ("concurrent health: %d clients at once, %d components in %d B: %d answered 200%s, "
                "health %s%s; /healthz meanwhile %s%s" % (
                    clients, components, len(snapshot), len(times),
                    " with whole bodies" if whole else " (body INCOMPLETE)", describe(times),
                    ", %d failed (%s)" % (len(failures), failures[0]) if failures else "",
                    describe(healthz), ", %d failed" % hfail if hfail else ""))
    finally:
        agent.close()


class Refresher(threading.Thread):
    """Rewrites a snapshot every second, written beside and renamed as the robot's writer does, so
    that it stays fresh however long a fault lasts."""

    def __init__(self, path, make):
        super().__init__(daemon=True)
        self.path, self.make, self.stop = path, make, threading.Event()

    def run(self):
        while not self.stop.wait(1.0):
            with open(self.path + ".tmp", "wb") as f:
                f.write(self.make())
            os.replace(self.path + ".tmp", self.path)


def long_names_json(count=1000, name_bytes=4000):
    """A fresh snapshot of count ready components with names of name_bytes bytes: about 4 MB for
    the defaults, under the size limit, and every answer built on it as large."""
    names = ["controller"] + [("c%05d-" % i).ljust(name_bytes, "n") for i in range(count - 1)]
    components = ",".join('"%s":"ready"' % n for n in names)
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    body = '{"schemaVersion":1,"components":{%s},"observedAt":"%s"}\n' % (components, now)
    assert len(body) <= SNAPSHOT_LIMIT
    return body.encode()


class NotifySocket(threading.Thread):
    """A unix datagram socket in the place of the service manager's NOTIFY_SOCKET. It notes the
    time of every datagram, or, made with read=False, never reads: a manager that has stalled."""

    def __init__(self, read=True):
        super().__init__(daemon=True)
        self.dir = tempfile.mkdtemp(prefix="velmora-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.read, self.stop, self.messages = read, threading.Event(), []

    def run(self):
        while self.read and not self.stop.is_set():
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            self.messages.append((time.monotonic(), data.split(b"\n")))

    def first(self, line):
        return next((t for t, lines in self.messages if line in lines), None)

    def longest_gap(self, since, until):
        """The longest time without a watchdog ping between since and until, in seconds."""
        pings = [t for t, lines in self.messages if b"WATCHDOG=1" in lines and since <= t <= until]
        edges = [since] + pings + [until]
        return max(b - a for a, b in zip(edges, edges[1:]))

    def close(self):
        self.stop.set()
        if self.is_alive():
            self.join(2)
        self.sock.close()
        subprocess.run(["rm", "-rf", self.dir])


class RssSampler(threading.Thread):
    """Samples a process's resident set every 20 ms and keeps the largest."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.wait(0.02):
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                break


def probe_healthz(port, stop, report, interval=0.02, limit=5000):
    """Asks /healthz on a fresh connection every interval seconds until stopped, waiting up to 30 s
    for each answer; reports (start, ms or None when it failed) for each."""
    samples = []
    while not stop.is_set() and len(samples) < limit:
        t0 = time.monotonic()
        try:
            status, _ = http_get(port, "/healthz", timeout=30.0)
            samples.append((t0, (time.monotonic() - t0) * 1000 if status == 200 else None))
        except OSError:
            samples.append((t0, None))
        time.sleep(max(0.0, interval - (time.monotonic() - t0)))
    report.put(samples)


def hold_unread(port, path, clients, release, limit, report):
    """Sends one request for path on each of clients connections and never reads; reports (time,
    connections held, failed) once sent, closes them all when released or after limit seconds,
    then reports the time they went."""
    request = ("GET %s HTTP/1.1\r\nHost: faults\r\n\r\n" % path).encode()
    socks, failed = [], 0
    for _ in range(clients):
        s = socket.socket()
        # Nothing is read: a small window keeps the answer in the agent, not in this kernel buffer.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        try:
            s.connect((HOST, port))
            s.sendall(request)
            socks.append(s)
        except OSError:
            failed += 1
            s.close()
    report.put((time.monotonic(), len(socks), failed))
    release.wait(limit)
    for s in socks:
        s.close()
    report.put(time.monotonic())


def describe_samples(samples):
    times = [ms for _, ms in samples if ms is not None]
    failed = len(samples) - len(times)
    return "%s (%d answered%s)" % (describe(times), len(times),
                                    ", %d failed" % failed if failed else "")


def unread_row(binary, rosbridge, args, path):
    clients, hold = args.unread, args.unread_seconds
    notify = NotifySocket()
    notify.start()
    snapshot = long_names_json()
    agent = Agent(binary, rosbridge.port, snapshot=snapshot,
                  env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "1000000"})
    refresher = Refresher(agent.snapshot, long_names_json)
    refresher.start()
    rss = None
    holders = []
    try:
        if agent.wait_ready() is None:
            return "%d unread clients of %s: agent did not start" % (clients, path)
        ready_at = notify.first(b"READY=1")
        if ready_at is None:
            return "%d unread clients of %s: no READY=1 on NOTIFY_SOCKET" % (clients, path)
        idle_kib = rss_kib(agent.proc.pid)
        rss = RssSampler(agent.proc.pid)
        rss.start()
        stop_probe, probe_report = multiprocessing.Event(), multiprocessing.Queue()
        prober = multiprocessing.Process(target=probe_healthz,
                                         args=(agent.port, stop_probe, probe_report))
        prober.start()

        def hold_clients():
            release, report = multiprocessing.Event(), multiprocessing.Queue()
            proc = multiprocessing.Process(target=hold_unread, args=(
                agent.port, path, clients, release, hold + 60, report))
            proc.start()
            holders.append((proc, release))
            at, held, failed = report.get(timeout=60)
            return release, report, held, failed

        release, report, held, failed = hold_clients()
        connected_at = time.monotonic()
        time.sleep(hold)
        release.set()
        gone_at = report.get(timeout=60)
        # What /healthz does right after the clients went: one request at once, on top of the
        # prober's, which may still be waiting for an answer to one sent while they were held.
        try:
            status, _ = http_get(agent.port, "/healthz", timeout=30.0)
            first_after = "%.1f ms" % ((time.monotonic() - gone_at) * 1000) if status == 200 \
                else "status %d" % status
        except OSError as e:
            first_after = "NOT answered (%s)" % e
        time.sleep(max(0.0, gone_at + 5.0 - time.monotonic()))
        stop_probe.set()
        samples = probe_report.get(timeout=60)
        prober.join(10)
        during = [x for x in samples if connected_at <= x[0] < gone_at]
        after = [x for x in samples if x[0] >= gone_at]

        # SIGTERM while as many unread clients hold their connections.
        release, report, held2, _ = hold_clients()
        time.sleep(2.0)
        hwm_kib = rss_kib(agent.proc.pid, "VmHWM")
        term_at = time.monotonic()
        status, waited = agent.terminate(40.0)
        release.set()
        rss.stop.set()
        rss.join(2)
        gap = notify.longest_gap(ready_at, term_at)
        return ("%d unread clients of %s on %d B (1000 components, 4000-byte names): peak RSS "
                "%.1f MiB (idle %.1f MiB)%s; /healthz while held %s; after they went: the first "
                "in %s, then %s; longest "
                "watchdog gap %.2f s (WATCHDOG_USEC 1 s); SIGTERM under %d unread clients: %s" % (
                    clients, path, len(snapshot), max(rss.peak, hwm_kib) / 1024, idle_kib / 1024,
                    ", %d connections failed" % failed if failed else "",
                    describe_samples(during), first_after, describe_samples(after), gap, held2,
                    "exit status %d after %.0f ms" % (status, waited * 1000) if status is not None
                    else "still running after 40 s (killed)"))
    finally:
        refresher.stop.set()
        if rss:
            rss.stop.set()
        agent.close()
        for proc, release in holders:
            release.set()
            proc.join(10)
        notify.close()


def fault_unread(binary, rosbridge, args):
    return "\n".join(unread_row(binary, rosbridge, args, path)
                     for path in ("/metrics", "/api/v1/health"))


def ask(sock, path, timeout=5.0):
    """Sends one request for path on a kept-alive connection; returns (status, body) of its
    answer, or (None, reason)."""
    sock.settimeout(timeout)
    try:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: faults\r\n\r\n" % path).encode())
        buf, end = b"", time.monotonic() + timeout
        while time.monotonic() < end:
            chunk = sock.recv(1 << 16)
            if not chunk:
                return None, "closed"
            buf += chunk
            head_end = buf.find(b"\r\n\r\n")
            if head_end < 0:
                continue
            head = buf[:head_end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(buf) >= head_end + 4 + length:
                return int(head.split(" ")[1]), buf[head_end + 4:head_end + 4 + length]
        return None, "no whole answer within %.0f s" % timeout
    except OSError as e:
        return None, str(e)


def fault_descriptor_table(binary, rosbridge, args):
    limit, clients = 4096, args.table_clients
    agent = Agent(binary, rosbridge.port, nofile=limit)
    refresher = Refresher(agent.snapshot, snapshot_json)
    refresher.start()
    socks = []
    try:
        if agent.wait_ready() is None:
            return "full descriptor table: agent did not start"
        kept = socket.create_connection((HOST, agent.port), timeout=5)
        socks.append(kept)
        before, _ = ask(kept, "/healthz")
        for _ in range(clients):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect((HOST, agent.port))
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            socks.append(s)
        # Until the agent has taken all it will: its descriptor count still for half a second.
        fd_dir = "/proc/%d/fd" % agent.proc.pid
        count, still_since, end = -1, time.monotonic(), time.monotonic() + 15
        while time.monotonic() < end and time.monotonic() - still_since < 0.5:
            now = len(os.listdir(fd_dir))
            if now != count:
                count, still_since = now, time.monotonic()
            time.sleep(0.05)
        status, body = ask(kept, "/api/v1/health")
        if status == 200:
            report = json.loads(body)
            health = "status %s, components %s" % (
                json.dumps(report.get("status")),
                json.dumps(report.get("components"), sort_keys=True))
        else:
            health = "NOT answered (%s)" % (body if status is None else "status %d" % status)
        status, body = ask(kept, "/metrics")
        readable = re.search(rb"^velmora_snapshot_readable (\S+)$", body, re.M) if status else None
        return ("full descriptor table (RLIMIT_NOFILE %d, %d idle connections, agent holds %d "
                "descriptors): health on a connection opened before: %s; /metrics "
                "velmora_snapshot_readable %s" % (
                    limit, clients, count, health,
                    readable.group(1).decode() if readable else "NOT answered (%s)" % (
                        body if status is None else "status %d" % status)))
    finally:
        refresher.stop.set()
        for s in socks:
            s.close()
        agent.close()


def fault_stalled_manager(binary, rosbridge, args):
    notify = NotifySocket(read=False)
    agent = Agent(binary, rosbridge.port,
                  env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "20000"})
    try:
        ready = agent.wait_ready(timeout=3.0)
        # Pings every 10 ms fill the socket's queue (net.unix.max_dgram_qlen) long before this.
        time.sleep(0.5)
        answered = 0
        for _ in range(3):
            try:
                answered += http_get(agent.port, "/healthz", timeout=2.0)[0] == 200
            except OSError:
                pass
        status, waited = agent.terminate(10.0)
        return ("stalled service manager (NOTIFY_SOCKET never read, WATCHDOG_USEC 20000): "
                "first /healthz %s; then %d of 3 answered; SIGTERM: %s" % (
                    "%.0f ms after start" % (ready * 1000) if ready is not None
                    else "NOT within 3 s", answered,
                    "exit status %d after %.0f ms" % (status, waited * 1000) if status is not None
                    else "still running after 10 s (killed)"))
    finally:
        agent.close()
        notify.close()


WAITING_PEER = r"""
import selectors, socket, sys, time
# Listens on the loopback of the namespace it runs in, prints its port, and closes each connection
# only once its client has closed, as rosbridge's server does; ends when its standard input
# closes or after argv[1] seconds.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
listener.setblocking(False)
print(listener.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(listener, selectors.EVENT_READ)
sel.register(sys.stdin, selectors.EVENT_READ)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for key, _ in sel.select(timeout=0.5):
        if key.fileobj is sys.stdin:
            sys.exit(0)
        if key.fileobj is listener:
            for _ in range(256):
                try:
                    conn, _ = listener.accept()
                except OSError:
                    break
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ)
            continue
        try:
            data = key.fileobj.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
"""

WAIT_LISTENING = r"""
import socket, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.5).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.02)
sys.exit(1)
"""

COUNT_OFFLINE = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) offline = 0 end
function response(status, headers, body)
  if body:find('"rosbridge":"offline"', 1, true) then offline = offline + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("offline") end
  io.write(string.format("offline answers: %d\\n", n))
end
"""


def poll_in_namespace(binary, args, tw_reuse, seconds):
    """Polls health with 64 keep-alive clients for seconds in a network namespace of its own, whose
    rosbridge waits for the probe to close; returns the figures, or raises OSError with the reason
    the namespace could not be had."""
    ns = "velmora-faults-%d-%d" % (os.getpid(), tw_reuse)
    added = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True, timeout=10)
    if added.returncode:
        raise OSError("ip netns add: " + added.stderr.strip())
    inside = ["ip", "netns", "exec", ns]
    peer = agent = None
    try:
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=%d" % tw_reuse]):
            done = subprocess.run(inside + cmd, capture_output=True, text=True, timeout=10)
            if done.returncode:
                raise OSError("%s: %s" % (" ".join(cmd), done.stderr.strip()))
        peer = subprocess.Popen(inside + [sys.executable, "-c", WAITING_PEER, str(seconds + 120)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        peer_port = int(peer.stdout.readline() or 0)
        if not peer_port:
            raise OSError("the waiting peer did not start")
        # The namespace is this run's alone, so a fixed port in it is nobody else's.
        agent = Agent(binary, peer_port, prefix=inside, port=8080)
        refresher = Refresher(agent.snapshot, snapshot_json)
        refresher.start()
        try:
            waited = subprocess.run(inside + [sys.executable, "-c", WAIT_LISTENING,
                                              str(agent.port), "5"], timeout=15)
            if waited.returncode:
                return "agent did not start"
            script = os.path.join(agent.work, "offline.lua")
            with open(script, "w") as f:
                f.write(COUNT_OFFLINE)
            out = subprocess.run(inside + [
                "wrk", "-t2", "-c", str(args.poll_clients), "-d", "%ds" % seconds, "--timeout",
                "2s", "-s", script, "http://127.0.0.1:%d/api/v1/health" % agent.port],
                capture_output=True, text=True, timeout=seconds + 60).stdout
            waits = subprocess.run(inside + ["ss", "-tan", "state", "time-wait"],
                                   capture_output=True, text=True, timeout=30).stdout
        finally:
            refresher.stop.set()
        answers = re.search(r"(\d+) requests in", out)
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        offline = re.search(r"offline answers: (\d+)", out)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                           out)
        if not (answers and rps and offline):
            return "wrk gave no figures: %s" % out.strip()[-300:]
        return ("%s answers, %.0f req/s, %s \"offline\"%s, %d TIME_WAIT sockets at the end" % (
            answers.group(1), float(rps.group(1)), offline.group(1),
            ", socket errors %s" % "/".join(errors.groups()) if errors else "",
            max(0, len(waits.splitlines()) - 1)))
    finally:
        if agent:
            agent.close()
        if peer:
            peer.stdin.close()
            try:
                peer.wait(10)
            except subprocess.TimeoutExpired:
                peer.kill()
                peer.wait()
        subprocess.run(["ip", "netns", "delete", ns], timeout=30)


def fault_waiting_peer(binary, rosbridge, args):
    title = ("polling against a peer that waits for the close (%d clients, own network namespace)"
             % args.poll_clients)
    missing = [tool for tool in ("ip", "ss", "wrk") if shutil.which(tool) is None]
    if os.geteuid() != 0 or missing:
        return "%s: SKIPPED, needs root and %s" % (
            title, ", ".join(missing) if missing else "iproute2 and wrk")
    try:
        base = poll_in_namespace(binary, args, 2, args.poll_baseline_seconds)
        worst = poll_in_namespace(binary, args, 0, args.poll_seconds)
    except OSError as e:
        return "%s: SKIPPED, no network namespace (%s)" % (title, e)
    return "%s: tcp_tw_reuse=0 for %.0f s: %s; kernel default tcp_tw_reuse=2 for %.0f s: %s" % (
        title, args.poll_seconds, worst, args.poll_baseline_seconds, base)


def ws_upgrade(conn):
    """Reads a WebSocket upgrade request from conn and accepts it; False when there was none."""
    request = b""
    while b"\r\n\r\n" not in request and len(request) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        request += chunk
    key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", request)
    if not key:
        return False
    accept = base64.b64encode(hashlib.sha1(
        key.group(1) + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return True


def end_process(proc, timeout=10):
    """SIGTERM, then SIGKILL if the process is still there after timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class WsStandin(threading.Thread):
    """A rosbridge stand-in that speaks WebSocket: it upgrades each connection, reads what the
    client sends and, once it has subscribed, sends the texts that feed(conn_index) yields, each
    as one text frame. One thread per connection; close() ends them all."""


    def __init__(self, feed):
        super().__init__(daemon=True)
        self.feed = feed
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.connections = 0

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(conn, self.connections),
                             daemon=True).start()
        self.sock.close()

    @staticmethod
    def frame(text):
        data = text.encode() if isinstance(text, str) else text
        n = len(data)
        if n < 126:
            head = bytes([0x81, n])
        elif n < 65536:
            head = bytes([0x81, 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x81, 127]) + n.to_bytes(8, "big")
        return head + data

    def serve(self, conn, index):
        conn.settimeout(5.0)
        try:
            if not ws_upgrade(conn):
                return
            # The subscription comes first; later client frames (pings, the unsubscribe) are
            # drained by a reader of their own.
            conn.recv(65536)
            threading.Thread(target=self.drain, args=(conn,), daemon=True).start()
            for text in self.feed(index):
                if self.stop.is_set():
                    break
                if text is None:
                    time.sleep(0.05)
                    continue
                conn.sendall(self.frame(text))
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def drain(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.stop.set()


def diagnostics_publish(statuses):
    """A publish of (name, level, message) statuses on /diagnostics, as rosbridge sends it."""
    return json.dumps({"op": "publish", "topic": "/diagnostics",
                       "msg": {"header": {"seq": 1, "stamp": {"secs": 0, "nsecs": 0},
                                          "frame_id": ""},
                               "status": [{"level": lvl, "name": name, "message": msg,
                                           "hardware_id": "", "values": []}
                                          for name, lvl, msg in statuses]}},
                      ensure_ascii=False, separators=(",", ":"))


WRITER_MEMBER = ('{"components":[{"component":"controller","match":"^motor_driver: "}],'
                 '"writeIntervalSeconds":1}')


def writer_binary(binary):
    return os.path.join(os.path.dirname(os.path.dirname(binary)), "velmora-diagnostics",
                        "velmora-diagnostics")


def writer_config(work, agent_port, rosbridge_port, member=WRITER_MEMBER):
    """A configuration both programs read: the agent's members plus the writer's."""
    snapshot = os.path.join(work, "health.json")
    doc = json.loads(CONFIG % (rosbridge_port, HOST, agent_port, HOST, rosbridge_port, snapshot))
    doc["diagnostics"] = json.loads(member)
    path = os.path.join(work, "velmora.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path, snapshot


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if re.fullmatch(r"\.health\.json\.[A-Za-z0-9]{6}", n))


def fault_writer_long_names(binary, rosbridge, args):
    """One status name of 4,000,000 '<' per message, 60 messages, while controller stays OK:
    the snapshot's largest size, the writer's peak RSS and what the agent reports."""
    writer = writer_binary(binary)
    if not os.access(writer, os.X_OK):
        return "writer-longnames: no writer at %s" % writer
    controller = diagnostics_publish([("motor_driver: Motor temperature", 0, "Motors nominal")])
    attack = args.long_name_messages
    finished = threading.Event()

    def feed(_index):
        if finished.is_set():
            return
        for i in range(attack):
            yield controller
            yield diagnostics_publish([("<" * 4000000 + str(i), 0, "")])
        end = time.monotonic() + args.long_name_seconds
        while time.monotonic() < end:
            yield controller
            for _ in range(10):
                yield None
        finished.set()

    ws = WsStandin(feed)
    ws.start()
    work = tempfile.mkdtemp(prefix="velmora-faults-writer-")
    agent_port = free_port()
    config, snapshot = writer_config(work, agent_port, ws.port)
    wproc = subprocess.Popen([writer, "-config", config], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    aproc = subprocess.Popen([binary, "-config", config], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    largest = 0
    rss_peak = 0
    hwm = 0
    try:
        # Bounded: the attack, the run after it, and room for a slow machine.
        end = time.monotonic() + args.long_name_seconds + 120
        while time.monotonic() < end and wproc.poll() is None and not finished.is_set():
            try:
                largest = max(largest, os.path.getsize(snapshot))
            except OSError:
                pass
            rss_peak = max(rss_peak, rss_kib(wproc.pid))
            time.sleep(0.1)
        if wproc.poll() is None:
            hwm = rss_kib(wproc.pid, "VmHWM")
            rss_end = rss_kib(wproc.pid)
        else:
            rss_end = 0
        try:
            _, body = http_get(agent_port, "/api/v1/health")
            health = json.loads(body)
            report = "%s, controller %s" % (health["status"], health["components"]["controller"])
        except (OSError, ValueError, KeyError) as e:
            report = "no answer (%s)" % e
    finally:
        finished.set()
        ws.close()
        for proc in (wproc, aproc):
            end_process(proc)
        subprocess.run(["rm", "-rf", work])
    return ("writer-longnames: %d messages of one 4 MB name: largest snapshot %.2f MB, writer "
            "RSS peak sampled %d MiB, VmHWM %d MiB, at the end %d MiB; agent health %s"
            % (attack, largest / 1e6, rss_peak // 1024, hwm // 1024, rss_end // 1024, report))


def fault_writer_kill_loop(binary, rosbridge, args):
    """SIGKILL the writer while it writes a large snapshot, again and again: how many of its
    new files are left in the folder after each kill and after a last clean start."""
    writer = writer_binary(binary)
    if not os.access(writer, os.X_OK):
        return "writer-kill: no writer at %s" % writer
    big = diagnostics_publish([("<" * 1000 + str(i), 0, "") for i in range(1000)])

    def feed(_index):
        yield big
        while True:
            yield None

    ws = WsStandin(feed)
    ws.start()
    work = tempfile.mkdtemp(prefix="velmora-faults-kill-")
    config, snapshot = writer_config(work, free_port(), ws.port, '{"writeIntervalSeconds":1}')
    hits = 0
    most = 0
    try:
        deadline = time.monotonic() + args.kill_seconds
        kills = 0
        while kills < args.kills and time.monotonic() < deadline:
            proc = subprocess.Popen([writer, "-config", config], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            before = set(leftovers(work))
            # Wait for the large board, then for a new file of a write under way.
            end = time.monotonic() + 5
            while time.monotonic() < end:
                try:
                    if os.path.getsize(snapshot) > 500000:
                        break
                except OSError:
                    pass
                time.sleep(0.01)
            end = time.monotonic() + 3
            while time.monotonic() < end and not (set(leftovers(work)) - before):
                pass
            proc.kill()
            proc.wait()
            kills += 1
            left = leftovers(work)
            if set(left) - before:
                hits += 1
            most = max(most, len(left))
        # One last clean start: one write, then a stop.
        proc = subprocess.Popen([writer, "-config", config], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(2.5)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        final = len(leftovers(work))
    finally:
        ws.close()
        subprocess.run(["rm", "-rf", work])
    return ("writer-kill: %d kills while writing, %d left a new file, up to %d in the folder; "
            "after a clean start %d" % (kills, hits, most, final))


STORM_CLOSE = "closes after the subscribe"
STORM_LONG = "sends a 25 MiB frame"


class StormPeer(threading.Thread):
    """A rosbridge on loopback that takes every WebSocket connection, reads the subscribe and then
    either closes it or starts a 25 MiB text frame, over the writer's 4 MiB limit. Each connection
    is served on a thread of its own that ends when the writer closes or after 10 s, so a writer
    that does not read cannot slow the accepts down."""

    def __init__(self, mode):
        super().__init__(daemon=True)
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind((HOST, 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.accepted = []  # monotonic times of the accepts

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.append(time.monotonic())
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()
        self.sock.close()

    @staticmethod
    def read_exactly(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def serve(self, conn):
        conn.settimeout(10)
        try:
            if not ws_upgrade(conn):
                return
            # The subscribe: one masked client frame.
            head = self.read_exactly(conn, 2)
            length = head[1] & 0x7F
            if length == 126:
                length = int.from_bytes(self.read_exactly(conn, 2), "big")
            elif length == 127:
                length = int.from_bytes(self.read_exactly(conn, 8), "big")
            self.read_exactly(conn, length + (4 if head[1] & 0x80 else 0))
            if self.mode == STORM_CLOSE:
                conn.sendall(b"\x88\x02\x03\xe8")  # close, 1000
                return
            size = 25 << 20
            conn.sendall(b"\x81\x7f" + size.to_bytes(8, "big"))
            chunk = b" " * 65536
            end = time.monotonic() + 10
            conn.settimeout(0.5)
            while size > 0 and time.monotonic() < end and not self.stop.is_set():
                try:
                    size -= conn.send(chunk[:size])
                except socket.timeout:
                    continue
        except OSError:
            pass  # the writer closed: what this peer waits for
        finally:
            conn.close()


def storm_row(writer, mode, seconds):
    peer = StormPeer(mode)
    peer.start()
    work = tempfile.mkdtemp(prefix="velmora-faults-")
    config = os.path.join(work, "velmora.json")
    with open(config, "w") as f:
        doc = json.loads(CONFIG % (peer.port, HOST, free_port(), HOST, peer.port,
                                   os.path.join(work, "health.json")))
        doc["diagnostics"] = {"components": [{"component": "controller", "match": "^motor"}]}
        json.dump(doc, f)
    out_path = os.path.join(work, "out")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([writer, "-config", config], stdout=out, stderr=out)
    started = time.monotonic()
    try:
        time.sleep(seconds)
    finally:
        end_process(proc, timeout=15)
        peer.stop.set()
        peer.join(5)
    elapsed = time.monotonic() - started
    with open(out_path, errors="replace") as f:
        lines = f.read().splitlines()
    shutil.rmtree(work, ignore_errors=True)
    kinds = {}
    for line in lines:
        try:
            msg = "%s %s" % (json.loads(line)["level"], json.loads(line)["msg"])
        except (ValueError, KeyError, TypeError):
            msg = "not a log line"
        kinds[msg] = kinds.get(msg, 0) + 1
    accepts = [t for t in peer.accepted if t - started <= elapsed]
    gaps = [b - a for a, b in zip(accepts, accepts[1:])][-5:]
    return ("peer that %s: %.0f connections/min, %.0f log lines/min (in %.0f s: %d connections, "
            "%s)%s" % (
                mode, len(accepts) * 60 / elapsed, len(lines) * 60 / elapsed, elapsed,
                len(accepts), ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())),
                ", last gaps %s s" % " ".join("%.1f" % g for g in gaps) if gaps else ""))


def fault_reconnect_storm(binary, rosbridge, args):
    writer = os.path.join(os.path.dirname(os.path.dirname(binary)), "velmora-diagnostics",
                          "velmora-diagnostics")
    if not os.access(writer, os.X_OK):
        return "reconnect storm: SKIPPED, no writer at %s" % writer
    rows = [storm_row(writer, mode, args.storm_seconds) for mode in (STORM_CLOSE, STORM_LONG)]
    return "reconnect storm of the diagnostics writer: " + "; ".join(rows)


FAULTS = {"flood": fault_flood, "fd": fault_fd_limit, "sigterm": fault_sigterm,
          "log": fault_stalled_log, "snapshot": fault_snapshot_limit,
          "concurrent": fault_concurrent_health, "unread": fault_unread,
          "fdtable": fault_descriptor_table, "notify": fault_stalled_manager,
          "waitingpeer": fault_waiting_peer, "writer-longnames": fault_writer_long_names,
          "writer-kill": fault_writer_kill_loop, "storm": fault_reconnect_storm}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-release", help="build folder, relative to the root")
    ap.add_argument("--idle", type=int, default=5000, help="idle clients in the flood")
    ap.add_argument("--slow", type=int, default=200, help="slow-header clients in the flood")
    ap.add_argument("--flood-seconds", type=float, default=6.0, help="length of the flood")
    ap.add_argument("--clients", type=int, default=256, help="keep-alive clients at SIGTERM")
    ap.add_argument("--concurrent", type=int, default=64,
                    help="clients asking for health at once on the largest snapshot")
    ap.add_argument("--unread", type=int, default=200,
                    help="clients that send a request on the largest answers and never read")
    ap.add_argument("--unread-seconds", type=float, default=10.0,
                    help="how long the unread clients hold their connections")
    ap.add_argument("--table-clients", type=int, default=4100,
                    help="idle connections against a descriptor limit of 4096")
    ap.add_argument("--poll-clients", type=int, default=64,
                    help="clients polling health against a peer that waits for the close")
    ap.add_argument("--poll-seconds", type=float, default=40.0,
                    help="length of that polling without reuse of TIME_WAIT ports")
    ap.add_argument("--poll-baseline-seconds", type=float, default=10.0,
                    help="length of the same polling with the kernel's default reuse")
    ap.add_argument("--long-name-messages", type=int, default=60,
                    help="messages of one 4 MB status name sent to the writer")
    ap.add_argument("--long-name-seconds", type=float, default=10.0,
                    help="how long the writer runs on after them")
    ap.add_argument("--kills", type=int, default=40, help="SIGKILLs of the writer while it writes")
    ap.add_argument("--kill-seconds", type=float, default=120.0,
                    help="longest time the kill loop may take")
    ap.add_argument("--storm-seconds", type=float, default=60.0,
                    help="how long the writer faces each reconnect-storm peer")
    ap.add_argument("faults", nargs="*", help="faults to run, of %s (all when none is named)"
                    % ", ".join(FAULTS))
    args = ap.parse_args()
    for name in args.faults:
        if name not in FAULTS:
            raise SystemExit("unknown fault %s (one of %s)" % (name, ", ".join(FAULTS)))
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = os.path.join(root, args.build, "apps/velmora/cmd/velmora/velmora")
    if not os.access(binary, os.X_OK):
        raise SystemExit("no agent at %s (run bench/faults.sh)" % binary)
    need = max(args.idle + args.slow, args.table_clients) + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        if hard < need:
            raise SystemExit("the file limit %d is too low for %d clients" % (hard, need))
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    rosbridge = Rosbridge()
    rosbridge.start()
    try:
        for name in args.faults or list(FAULTS):
            log("fault: %s" % name)
            print(FAULTS[name](binary, rosbridge, args), flush=True)
    finally:
        rosbridge.stop.set()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Puts the agent through hostile conditions on loopback and prints one line per fault.

Faults: 5000 idle plus 200 slow-header clients while fresh /healthz requests are timed; a file
descriptor limit of 64 with 200 connections, then recovery; SIGTERM under 256 keep-alive clients;
a log reader that has stopped reading; a health snapshot at the size limit; 64 clients asking for
health at once on a snapshot of many components at the size limit. Every agent runs on an
ephemeral loopback port with its own configuration, every loop is bounded in time and count, and
every process started here is ended by its PID.
"""
import argparse
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timezone

from bench import http_get, log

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
                 stderr=None):
        self.work = tempfile.mkdtemp(prefix="velmora-faults-")
        self.port = free_port()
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
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, "-config", config], stdout=self.out,
                                     stderr=self.err, preexec_fn=limits)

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


FAULTS = {"flood": fault_flood, "fd": fault_fd_limit, "sigterm": fault_sigterm,
          "log": fault_stalled_log, "snapshot": fault_snapshot_limit,
          "concurrent": fault_concurrent_health}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-release", help="build folder, relative to the root")
    ap.add_argument("--idle", type=int, default=5000, help="idle clients in the flood")
    ap.add_argument("--slow", type=int, default=200, help="slow-header clients in the flood")
    ap.add_argument("--flood-seconds", type=float, default=6.0, help="length of the flood")
    ap.add_argument("--clients", type=int, default=256, help="keep-alive clients at SIGTERM")
    ap.add_argument("--concurrent", type=int, default=64,
                    help="clients asking for health at once on the largest snapshot")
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
    need = args.idle + args.slow + 1000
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

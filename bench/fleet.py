#!/usr/bin/env python3
"""Runs a simulated fleet of agents on loopback and a real Prometheus server that scrapes them,
then checks what Prometheus reports against what was set up and prints the costs.

Every agent has its own configuration and snapshot file, kept by its own writer; one rosbridge
stand-in serves them all. A known number of agents is degraded (controller offline), stale
(snapshot no longer rewritten) or ready with one component offline. Prometheus (Debian's
package, started here on loopback with its own data folder) finds the agents through file-based
service discovery and scrapes each every second. After three scrape rounds the script asks
Prometheus's HTTP API which robots are ready and degraded and which components are offline where,
and compares each answer with the setup, exactly.

Every port is chosen by the kernel; every wait is bounded by --limit; every process started here
is ended by its PID. Exit status 0 when every answer matched, 1 otherwise.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from datetime import datetime, timedelta, timezone

from bench import log, stop

HOST = "127.0.0.1"
ROUNDS = 3

PROMETHEUS_CONF = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: velmora
    file_sd_configs:
      - files: [%s]
        refresh_interval: 1s
"""


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection((HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Robot:
    """One agent: its scenario, files and process."""

    def __init__(self, index, kind, work):
        self.index, self.kind = index, kind
        self.folder = os.path.join(work, "robot-%03d" % index)
        os.mkdir(self.folder)
        self.snapshot = os.path.join(self.folder, "health.json")
        self.config = os.path.join(self.folder, "velmora.json")
        self.port = 0
        self.proc = None
        self.components = {"controller": "ready", "lidar": "ready", "arm": "ready"}
        if kind == "degraded":
            self.components["controller"] = "offline"
        elif kind == "offline":
            self.components["lidar"] = "offline"

    @property
    def instance(self):
        return "%s:%d" % (HOST, self.port)

    def write_snapshot(self):
        # A stale robot's writer has stopped: its one file is a minute old from the start.
        age = timedelta(minutes=1) if self.kind == "stale" else timedelta(0)
        tmp = self.snapshot + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"schemaVersion": 1, "components": self.components,
                       "observedAt": stamp(datetime.now(timezone.utc) - age)}, f)
        os.replace(tmp, self.snapshot)

    def start(self, agent, rosbridge_port, deadline):
        # A port chosen free may be taken before the agent binds it: the agent then ends with
        # status 1 and another is tried.
        while time.monotonic() < deadline:
            self.port = free_port()
            with open(self.config, "w") as f:
                json.dump({"identity": {"schemaVersion": 1, "protocolVersion": "1.2.0",
                                        "robotId": "fleet-%03d" % self.index,
                                        "displayName": "Fleet robot %d" % self.index,
                                        "model": "sim", "capabilities": [],
                                        "rosbridgePort": 9090, "isSimulator": True},
                           "listenAddress": HOST, "httpPort": self.port, "rosbridgeHost": HOST,
                           "rosbridgePort": rosbridge_port, "healthSnapshotPath": self.snapshot},
                          f)
            self.proc = subprocess.Popen(agent + ["-config", self.config],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while time.monotonic() < deadline and self.proc.poll() is None:
                if accepting(self.port):
                    return
                time.sleep(0.01)
            stop(self.proc)
        raise SystemExit("agent %d did not start" % self.index)


class Writers(threading.Thread):
    """Runs each robot's snapshot writer every half second; a stale robot's writer has stopped."""

    def __init__(self, robots):
        super().__init__(daemon=True)
        self.robots, self.halt = robots, threading.Event()

    def run(self):
        while not self.halt.wait(0.5):
            for r in self.robots:
                if r.kind != "stale":
                    r.write_snapshot()


def start_standin(binary, deadline):
    while time.monotonic() < deadline:
        port = free_port()
        proc = subprocess.Popen(binary + [str(port)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        while time.monotonic() < deadline and proc.poll() is None:
            if accepting(port):
                return proc, port
            time.sleep(0.01)
        stop(proc)
    raise SystemExit("the rosbridge stand-in did not start")


def query(port, expr, deadline):
    url = "http://%s:%d/api/v1/query?%s" % (HOST, port, urllib.parse.urlencode({"query": expr}))
    timeout = max(1.0, min(10.0, deadline - time.monotonic()))
    with urllib.request.urlopen(url, timeout=timeout) as r:
        answer = json.load(r)
    if answer.get("status") != "success":
        raise RuntimeError("query %s: %s" % (expr, answer))
    return answer["data"]["result"]


def start_prometheus(work, targets, deadline):
    conf = os.path.join(work, "prometheus.yml")
    with open(conf, "w") as f:
        f.write(PROMETHEUS_CONF % json.dumps(targets))
    logfile = open(os.path.join(work, "prometheus.log"), "w")
    while time.monotonic() < deadline:
        port = free_port()
        proc = subprocess.Popen(
            ["prometheus", "--config.file=" + conf, "--storage.tsdb.path=" +
             os.path.join(work, "data"), "--web.listen-address=%s:%d" % (HOST, port),
             "--log.level=warn"], stdout=logfile, stderr=subprocess.STDOUT)
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen("http://%s:%d/-/ready" % (HOST, port),
                                            timeout=1) as r:
                    if r.status == 200:
                        return proc, port
            except OSError:
                pass
            time.sleep(0.1)
        stop(proc)
    raise SystemExit("prometheus did not start; see its log above")


def cpu_seconds(pids):
    """CPU time of the processes: schedstat counts nanoseconds, where stat counts 10 ms ticks
    that a few scrapes per agent would not fill."""
    total = 0
    for pid in pids:
        with open("/proc/%d/schedstat" % pid) as f:
            total += int(f.read().split()[0])
    return total / 1e9


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def kinds(n):
    """The scenario of each robot: a tenth degraded, a twentieth stale, a tenth with a component
    offline (at least one of each), the rest ready."""
    degraded, stale, offline = max(1, n // 10), max(1, n // 20), max(1, n // 10)
    out = ["degraded"] * degraded + ["stale"] * stale + ["offline"] * offline
    if len(out) > n:
        raise SystemExit("a fleet needs at least %d robots" % len(out))
    return out + ["ready"] * (n - len(out))


def check(prom_port, robots, deadline):
    """Compares Prometheus's answers with the setup; returns the list of mismatches."""
    by_instance = {r.instance: r for r in robots}
    problems = []

    def instances(expr):
        return sorted(s["metric"].get("instance", "") for s in query(prom_port, expr, deadline))

    want_ready = sorted(r.instance for r in robots if r.kind in ("ready", "offline"))
    want_degraded = sorted(r.instance for r in robots if r.kind in ("degraded", "stale"))
    want_stale = sorted(r.instance for r in robots if r.kind == "stale")
    for name, expr, want in (
            ("ready", 'velmora_ready{job="velmora"} == 1', want_ready),
            ("degraded", 'velmora_ready{job="velmora"} == 0', want_degraded),
            ("stale", 'velmora_snapshot_age_seconds{job="velmora"} > 5', want_stale)):
        got = instances(expr)
        if got != want:
            problems.append("%s: Prometheus has %d %s, set up %d %s" % (
                name, len(got), got, len(want), want))
        print("%-9s %4d robots (as set up: %s)" % (name, len(got), "yes" if got == want else "NO"))

    offline = sorted((s["metric"]["instance"], s["metric"]["component"]) for s in query(
        prom_port, 'velmora_component_state{job="velmora",state="offline"} == 1', deadline))
    want_offline = sorted([(r.instance, c) for r in robots for c, s in r.components.items()
                           if s == "offline" and r.kind != "stale"])
    if offline != want_offline:
        problems.append("offline components: Prometheus has %s, set up %s" % (
            offline, want_offline))
    per = {}
    for instance, component in offline:
        per.setdefault(component, []).append(by_instance[instance].index
                                              if instance in by_instance else instance)
    print("offline   %4d components (as set up: %s): %s" % (
        len(offline), "yes" if offline == want_offline else "NO",
        "; ".join("%s on robots %s" % (c, sorted(i)) for c, i in sorted(per.items()))))

    # The stale robots show every component unknown, the rosbridge check aside.
    unknown = sorted((s["metric"]["instance"], s["metric"]["component"]) for s in query(
        prom_port, 'velmora_component_state{job="velmora",state="unknown"} == 1', deadline))
    want_unknown = sorted([(r.instance, c) for r in robots if r.kind == "stale"
                           for c in r.components])
    if unknown != want_unknown:
        problems.append("unknown components: Prometheus has %s, set up %s" % (
            unknown, want_unknown))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("robots", type=int, nargs="?", default=200, help="agents to start")
    ap.add_argument("--agent", required=True, help="the agent binary")
    ap.add_argument("--standin", required=True, help="the rosbridge stand-in binary")
    ap.add_argument("--limit", type=float, default=300, help="seconds the whole run may take")
    args = ap.parse_args()
    deadline = time.monotonic() + args.limit
    if shutil.which("prometheus") is None:
        raise SystemExit("missing prometheus (Debian package prometheus; ./scripts/test.sh "
                         "installs it)")
    emulator = os.environ.get("CROSSCOMPILING_EMULATOR")
    wrap = [emulator] if emulator else []

    work = tempfile.mkdtemp(prefix="velmora-fleet-")
    robots = [Robot(i, kind, work) for i, kind in enumerate(kinds(args.robots))]
    writers = Writers(robots)
    procs = []
    prometheus = None
    ok = False
    try:
        standin, standin_port = start_standin(wrap + [args.standin], deadline)
        procs.append(standin)
        started = time.monotonic()
        for r in robots:
            r.write_snapshot()
            r.start(wrap + [args.agent], standin_port, deadline)
            procs.append(r.proc)
        writers.start()
        log("%d agents serving after %.1f s" % (len(robots), time.monotonic() - started))

        targets = os.path.join(work, "targets.json")
        with open(targets + ".tmp", "w") as f:
            json.dump([{"targets": [r.instance for r in robots],
                        "labels": {"fleet": "bench"}}], f)
        os.replace(targets + ".tmp", targets)
        agent_pids = [r.proc.pid for r in robots]
        prometheus, prom_port = start_prometheus(work, targets, deadline)

        def scraped(rounds):
            """Waits until every target has been scraped rounds times; returns the scrapes."""
            while True:
                counts = [float(s["value"][1]) for s in query(
                    prom_port, 'count_over_time(up{job="velmora"}[10m])', deadline)]
                if len(counts) == len(robots) and min(counts) >= rounds:
                    return sum(counts)
                if time.monotonic() > deadline:
                    raise SystemExit("only %d of %d targets scraped %d times in time" % (
                        len([c for c in counts if c >= rounds]), len(robots), rounds))
                time.sleep(0.2)

        # The first scrape of an agent pays for code and pages used for the first time; the cost
        # per scrape is measured over the rounds after it.
        scrapes_before = scraped(1)
        cpu_before = cpu_seconds(agent_pids)
        scraped(ROUNDS)
        down = query(prom_port, 'up{job="velmora"} == 0', deadline)

        print("fleet of %d agents on loopback, Prometheus scraping every 1 s, after %d rounds" % (
            len(robots), ROUNDS))
        problems = check(prom_port, robots, deadline)
        if down:
            problems.append("targets down: %s" % [s["metric"]["instance"] for s in down])

        cpu = cpu_seconds(agent_pids) - cpu_before
        scrapes = sum(float(s["value"][1]) for s in query(
            prom_port, 'count_over_time(up{job="velmora"}[10m])', deadline)) - scrapes_before
        durations = sorted(float(v) for s in query(
            prom_port, 'scrape_duration_seconds{job="velmora"}[10m]', deadline)
            for _, v in s["values"])
        pss = [pss_kib(pid) for pid in agent_pids]
        q = statistics.quantiles(durations, n=100, method="inclusive")
        print("scrape_duration_seconds over %d scrapes: p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (
            len(durations), q[49] * 1000, q[98] * 1000, durations[-1] * 1000))
        print("agents' PSS: total %.1f MiB, per agent %.0f KiB (min %d, max %d)" % (
            sum(pss) / 1024, statistics.mean(pss), min(pss), max(pss)))
        print("agents' CPU per scrape: %.0f us (%.3f s over the %d scrapes after each agent's "
              "first)" % (
            cpu / max(scrapes, 1) * 1e6, cpu, scrapes))
        for p in problems:
            print("MISMATCH", p)
        ok = not problems
        print("all answers as set up" if ok else "%d mismatch(es)" % len(problems))
    finally:
        writers.halt.set()
        if prometheus is not None:
            stop(prometheus)
            if not ok:
                with open(os.path.join(work, "prometheus.log")) as f:
                    tail = f.read()[-2000:]
                if tail:
                    log("prometheus log:\n" + tail)
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

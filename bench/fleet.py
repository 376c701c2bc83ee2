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

With --sites S the N robots are those of each of S sites, each site behind its own NAT as at a
customer's: see run_sites.
"""
import argparse
import ctypes
import json
import os
import resource
import shutil
import signal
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
    return accepting_at(HOST, port)


def accepting_at(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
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


def verdict(problems):
    """Prints each mismatch and the run's verdict; true when there was none."""
    for p in problems:
        print("MISMATCH", p)
    print("all answers as set up" if not problems else "%d mismatch(es)" % len(problems))
    return not problems


def query(port, expr, deadline, at=None, limit=10.0):
    params = {"query": expr}
    if at is not None:
        params["time"] = "%.3f" % at
    url = "http://%s:%d/api/v1/query?%s" % (HOST, port, urllib.parse.urlencode(params))
    timeout = max(1.0, min(limit, deadline - time.monotonic()))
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


def process_cpu_seconds(pid):
    """CPU time of every thread of a process, those ended included (utime and stime)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


# Fleets across sites. Each site has two network namespaces: its robots' (every agent on one
# address, 10.77.0.2, the same at every site, as behind NATs that each number their own network
# alike; one rosbridge stand-in on its loopback) and the site's own, where its Prometheus agent
# scrapes the robots over the site's link and writes to the central server over its uplink.
# The central server has a namespace of its own with one link per site and no route to any
# robot. Forwarding is off everywhere, so robots reach nothing beyond their link, and a site
# reaches only the central server.
ROBOT_ADDRESS, SITE_LAN_ADDRESS, PROM_PORT, FIRST_ROBOT_PORT = "10.77.0.2", "10.77.0.1", 9090, 20000
DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs",
                    "prometheus")
CLONE_NEWNET = 0x40000000
SKIPPED = 77  # what ctest is told means "skipped"
libc = ctypes.CDLL(None, use_errno=True)


def uplink(site):
    """The central server's and the site's address on the site's uplink."""
    return "10.100.%d.1" % site, "10.100.%d.2" % site


def setns(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


class Netns:
    """Runs the with block on the calling thread inside a network namespace: sockets opened and
    processes started there belong to it."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            setns(fd)
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        setns(self.back)
        os.close(self.back)


def run(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise SystemExit("%s: %s" % (" ".join(argv), r.stdout.strip()))
    return r.stdout


class Network:
    """The namespaces and links of the run; remove() ends what still runs in them, by PID, and
    deletes them, also after a failure half-way."""

    def __init__(self, prefix, sites):
        self.central = prefix + "-c"
        self.sites = ["%s-s%d" % (prefix, i) for i in range(1, sites + 1)]
        self.robots = ["%s-r%d" % (prefix, i) for i in range(1, sites + 1)]
        self.made = []

    def make(self):
        for ns in [self.central] + self.sites + self.robots:
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=0"])
        for i, (site, robots) in enumerate(zip(self.sites, self.robots), 1):
            central_address, site_address = uplink(i)
            self.link(self.central, "s%d" % i, central_address + "/24", site, "wan",
                      site_address + "/24")
            self.link(site, "lan", SITE_LAN_ADDRESS + "/16", robots, "lan", ROBOT_ADDRESS + "/16")

    @staticmethod
    def link(ns_a, name_a, address_a, ns_b, name_b, address_b):
        run(["ip", "link", "add", name_a, "netns", ns_a, "type", "veth", "peer", "name", name_b,
             "netns", ns_b])
        for ns, name, address in ((ns_a, name_a, address_a), (ns_b, name_b, address_b)):
            run(["ip", "-n", ns, "addr", "add", address, "dev", name])
            run(["ip", "-n", ns, "link", "set", name, "up"])

    def set_uplink(self, site, state):
        run(["ip", "-n", self.central, "link", "set", "s%d" % site, state])

    def remove(self):
        for ns in reversed(self.made):
            r = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), 9)
                except OSError:
                    pass
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.made = []


def stop_all(procs, timeout=30):
    """SIGTERM to every process first, so that thousands stop together, then waits for each."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    end = time.monotonic() + timeout
    for p in procs:
        try:
            p.wait(timeout=max(0.1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def write_snapshot(path, components, age=timedelta(0)):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"schemaVersion": 1, "components": components,
                   "observedAt": stamp(datetime.now(timezone.utc) - age)}, f)
    os.replace(tmp, path)


def components_of(kind):
    c = {"controller": "ready", "lidar": "ready", "arm": "ready"}
    if kind == "degraded":
        c["controller"] = "offline"
    elif kind == "offline":
        c["lidar"] = "offline"
    return c


class Snapshots(threading.Thread):
    """One snapshot file per scenario, shared by the robots of that scenario (ten thousand
    writers would measure Python), plus one of its own for the robot that changes; rewritten
    every second, except the stale one, written once a minute old."""

    def __init__(self, work):
        super().__init__(daemon=True)
        self.halt = threading.Event()
        self.files = {}
        for kind in ("ready", "degraded", "offline", "stale", "changer"):
            self.files[kind] = [os.path.join(work, "health-%s.json" % kind),
                                components_of("ready" if kind == "changer" else kind)]
        self.lock = threading.Lock()
        path, comps = self.files["stale"]
        write_snapshot(path, comps, timedelta(minutes=1))
        self.write_all()

    def path(self, kind):
        return self.files[kind][0]

    def write_all(self):
        with self.lock:
            for kind, (path, comps) in self.files.items():
                if kind != "stale":
                    write_snapshot(path, comps)

    def set_changer(self, component, state):
        with self.lock:
            self.files["changer"][1][component] = state
            write_snapshot(*self.files["changer"])

    def run(self):
        while not self.halt.wait(1):
            self.write_all()


class SiteRobot:
    def __init__(self, site, index, kind):
        self.site, self.index, self.kind = site, index, kind
        self.port = FIRST_ROBOT_PORT + index
        self.proc = None

    @property
    def key(self):
        return ("s%d" % self.site, "%s:%d" % (ROBOT_ADDRESS, self.port))

    @property
    def components(self):
        return components_of("ready" if self.kind == "changer" else self.kind)


def prometheus_major():
    out = run(["prometheus", "--version"])
    try:
        return int(out.split("version ", 1)[1].split(".", 1)[0])
    except (IndexError, ValueError):
        raise SystemExit("cannot read the version of prometheus from: %r" % out[:200])


def duration(seconds):
    return "%dms" % round(seconds * 1000)


def load_yaml(path):
    try:
        import yaml
    except ImportError:
        raise SystemExit("missing the yaml module of Debian's python3 (package python3-yaml); "
                         "run this script with /usr/bin/python3")
    with open(path) as f:
        return yaml.safe_load(f)


def site_config(site, interval, targets):
    """The shipped site agent configuration with this run's site, interval, targets file and
    central address. A batch deadline longer than the interval would only hold samples back."""
    conf = load_yaml(os.path.join(DOCS, "site-agent.yml"))
    if "site" not in conf["global"].get("external_labels", {}):
        raise SystemExit("site-agent.yml gives its series no site (global.external_labels)")
    conf["global"]["scrape_interval"] = duration(interval)
    conf["global"]["external_labels"]["site"] = "s%d" % site
    job = conf["scrape_configs"][0]
    job["scrape_timeout"] = duration(min(interval, 5))
    job["file_sd_configs"] = [{"files": [targets], "refresh_interval": "5s"}]
    writer = conf["remote_write"][0]
    writer["url"] = "http://%s:%d/api/v1/write" % (uplink(site)[0], PROM_PORT)
    writer["queue_config"]["batch_send_deadline"] = duration(min(interval, 5))
    return conf


def central_config(interval):
    conf = load_yaml(os.path.join(DOCS, "central.yml"))
    conf["global"]["scrape_interval"] = duration(interval)
    conf["global"]["evaluation_interval"] = duration(interval)
    conf["rule_files"] = [os.path.join(DOCS, "velmora.rules.yml")]
    return conf


def metric_sums(ns, deadline):
    """Sums of a Prometheus server's own figures by name, from its /metrics."""
    with Netns(ns):
        with urllib.request.urlopen("http://%s:%d/metrics" % (HOST, PROM_PORT),
                                    timeout=max(1.0, min(30.0, deadline - time.monotonic()))) as r:
            text = r.read().decode()
    sums = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        name_labels, _, value = line.rpartition(" ")
        name = name_labels.split("{", 1)[0]
        try:
            sums[name] = sums.get(name, 0.0) + float(value)
        except ValueError:
            pass
    return sums


def reach(ns, host, port, path=None):
    """From inside ns: None when a TCP connection (or with path, an HTTP GET) to host:port
    succeeds, else what went wrong."""
    try:
        with Netns(ns):
            if path is None:
                socket.create_connection((host, port), timeout=2).close()
            else:
                with urllib.request.urlopen("http://%s:%d%s" % (host, port, path),
                                            timeout=2) as r:
                    if b"velmora_ready" not in r.read():
                        return "no velmora_ready in the answer"
        return None
    except OSError as e:
        return str(e)


def check_isolation(net, sites):
    """The NAT of every site as the issue of reaching: what must work does, and the rest fails."""
    robot = (ROBOT_ADDRESS, FIRST_ROBOT_PORT)
    central_1, site_1 = uplink(1)
    must = [("site s1 scrapes its robot", net.sites[0], robot + ("/metrics",)),
            ("site s1 reaches the central server", net.sites[0], (central_1, PROM_PORT, None))]
    must_not = [("the central server scrapes a robot of s1", net.central,
                 robot + ("/metrics",)),
                ("a robot of s1 reaches the central server", net.robots[0],
                 (central_1, PROM_PORT, None)),
                ("a robot of s1 reaches its site's uplink address", net.robots[0],
                 (site_1, PROM_PORT, None))]
    if sites > 1:
        central_2, site_2 = uplink(2)
        must_not += [("site s1 reaches site s2", net.sites[0], (site_2, PROM_PORT, None)),
                     ("site s1 reaches the central server's link to s2", net.sites[0],
                      (central_2, PROM_PORT, None))]
    problems = []
    for name, ns, (host, port, path) in must:
        err = reach(ns, host, port, path)
        print("%-50s %s" % (name + ":", "yes" if err is None else "NO (%s)" % err))
        if err is not None:
            problems.append("%s failed: %s" % (name, err))
    for name, ns, (host, port, path) in must_not:
        err = reach(ns, host, port, path)
        print("%-50s %s" % (name + ":", "no (%s)" % err if err else "YES"))
        if err is None:
            problems.append("%s, where it must not" % name)
    return problems


def check_central(cq, robots):
    """The central server's answers against the setup, per site and robot."""
    problems = []

    def keys(expr):
        return sorted((s["metric"].get("site", ""), s["metric"].get("instance", ""))
                      for s in cq(expr))

    for name, expr, want in (
            ("ready", 'velmora_ready{job="velmora"} == 1',
             [r.key for r in robots if r.kind in ("ready", "offline", "changer")]),
            ("degraded", 'velmora_ready{job="velmora"} == 0',
             [r.key for r in robots if r.kind in ("degraded", "stale")]),
            ("stale", 'velmora_snapshot_age_seconds{job="velmora"} > 5',
             [r.key for r in robots if r.kind == "stale"]),
            ("up", 'up{job="velmora"} == 1', [r.key for r in robots])):
        got, want = keys(expr), sorted(want)
        per_site = {}
        for site, _ in got:
            per_site[site] = per_site.get(site, 0) + 1
        print("%-9s %5d robots (as set up: %s) %s" % (
            name, len(got), "yes" if got == want else "NO",
            " ".join("%s:%d" % kv for kv in sorted(per_site.items()))))
        if got != want:
            problems.append("%s: central has %d, set up %d; missing %s, extra %s" % (
                name, len(got), len(want), sorted(set(want) - set(got))[:5],
                sorted(set(got) - set(want))[:5]))
    for state, want in (
            ("offline", [r.key + (c,) for r in robots if r.kind != "stale"
                         for c, s in r.components.items() if s == "offline"]),
            ("unknown", [r.key + (c,) for r in robots if r.kind == "stale"
                         for c in r.components])):
        got = sorted((s["metric"].get("site", ""), s["metric"]["instance"],
                      s["metric"]["component"]) for s in cq(
            'velmora_component_state{job="velmora",state="%s"} == 1' % state))
        want = sorted(want)
        print("%-9s %5d components (as set up: %s)" % (state, len(got),
                                                      "yes" if got == want else "NO"))
        if got != want:
            problems.append("%s components: central has %d, set up %d; missing %s, extra %s" % (
                state, len(got), len(want), sorted(set(want) - set(got))[:5],
                sorted(set(got) - set(want))[:5]))
    unlabelled = cq('count({job="velmora",site=""})')
    if unlabelled:
        problems.append("series without a site: %s" % unlabelled)
    return problems


class Watch:
    """One thing to see at the central server after a change: how long after it the count that
    the query answers first reached want."""

    def __init__(self, name, expr, want, started):
        self.name, self.expr, self.want, self.started = name, expr, want, started
        self.seconds = None


def run_sites(args, deadline):
    """S sites of N robots (args.sites, args.robots): every site's robots in a namespace of their
    own, its Prometheus agent (the shipped site-agent.yml, with this run's site, interval,
    targets and uplink) in the site's namespace, the central server (central.yml and the shipped
    rules) in one more. The agents run as in the loopback fleet: a known number degraded, stale
    or with a component offline. The run checks the NAT first (what must connect does, the
    central server cannot scrape a robot, robots and sites reach nothing else), then, after
    ROUNDS rounds, the central server's answers per site and robot against the setup, and prints
    the costs. Then one robot's controller goes offline and the last site's uplink fails, and it
    prints how long each took to show at the central server, in a query and as an alert (firing,
    or with --no-alert-wait pending); then the uplink returns and the site's samples of the
    outage must arrive late. Exit status 0 when all matched, 1 otherwise, 77 when not root."""
    if os.geteuid() != 0:
        print("fleet --sites: skipped: making network namespaces needs root (run as root; CI "
              "does)", flush=True)
        return SKIPPED
    if shutil.which("ip") is None:
        raise SystemExit("missing ip (Debian package iproute2)")
    if not 1 <= args.sites <= 250:
        raise SystemExit("--sites: from 1 to 250 sites, not %d" % args.sites)
    if not 3 <= args.robots <= 40000:
        raise SystemExit("robots per site: from 3 to 40000, not %d" % args.robots)
    if not 0.1 <= args.interval <= 300:
        raise SystemExit("--interval: from 0.1 to 300 seconds, not %g" % args.interval)
    emulator = os.environ.get("CROSSCOMPILING_EMULATOR")
    # On one machine thousands of robots' agents would take the CPU from the Prometheus servers,
    # which on real sites run on machines of their own: the agents run at a lower priority, the
    # servers at a higher one.
    wrap = ["nice", "-n", "10"] + ([emulator] if emulator else [])
    server = ["nice", "-n", "-10", "prometheus"]
    mode = ["--enable-feature=agent"] if prometheus_major() < 3 else ["--agent"]
    # Every agent and Prometheus keeps descriptors open; children inherit the raised limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    interval, n, sites = args.interval, args.robots, args.sites
    work = tempfile.mkdtemp(prefix="velmora-sites-")
    net = Network(args.netns_prefix, sites)
    snapshots = Snapshots(work)
    robots, procs, proms, logs = [], [], {}, []
    ok = False

    def halt(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, halt)

    slow = []

    def cq(expr, at=None):
        """A query to the central server. While thousands of robots' series first arrive it may
        take long to answer: that is counted and the query asked again, within the deadline."""
        while True:
            try:
                with Netns(net.central):
                    return query(PROM_PORT, expr, deadline, at, limit=30)
            except OSError as e:
                slow.append(str(e))
                log("central server did not answer in 30 s (%s), asking again" % e)
                if time.monotonic() > deadline:
                    raise SystemExit("the central server did not answer %s in time" % expr)

    def start_prometheus_in(ns, name, argv):
        log_path = os.path.join(work, name + ".log")
        logs.append(log_path)
        with Netns(ns), open(log_path, "w") as logfile:
            proc = subprocess.Popen(argv + ["--web.listen-address=0.0.0.0:%d" % PROM_PORT,
                                            "--log.level=warn"],
                                    stdout=logfile, stderr=subprocess.STDOUT)
        proms[name] = proc
        return proc

    def wait_ready(ns, name):
        while time.monotonic() < deadline and proms[name].poll() is None:
            try:
                with Netns(ns):
                    with urllib.request.urlopen("http://%s:%d/-/ready" % (HOST, PROM_PORT),
                                                timeout=1) as r:
                        if r.status == 200:
                            return
            except OSError:
                pass
            time.sleep(0.1)
        raise SystemExit("prometheus %s did not start; see its log below" % name)

    try:
        net.make()
        started = time.monotonic()
        for s in range(1, sites + 1):
            for r, kind in enumerate(kinds(n)):
                robots.append(SiteRobot(s, r, kind))
        # The first ready robot of the first site is the one whose controller goes offline.
        changer = next(r for r in robots if r.kind == "ready")
        changer.kind = "changer"
        snapshots.start()

        for s in range(1, sites + 1):
            ns = net.robots[s - 1]
            with Netns(ns):
                procs.append(subprocess.Popen(wrap + [args.standin, str(PROM_PORT)],
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
            folder = os.path.join(work, "s%d" % s)
            os.mkdir(folder)
            site_robots = [r for r in robots if r.site == s]
            with Netns(ns):
                for r in site_robots:
                    config = os.path.join(folder, "robot-%05d.json" % r.index)
                    with open(config, "w") as f:
                        json.dump({"identity": {
                            "schemaVersion": 1, "protocolVersion": "1.2.0",
                            "robotId": "s%d-%05d" % (s, r.index),
                            "displayName": "Site %d robot %d" % (s, r.index), "model": "sim",
                            "capabilities": [], "rosbridgePort": 9090, "isSimulator": True},
                            "listenAddress": ROBOT_ADDRESS, "httpPort": r.port,
                            "rosbridgeHost": HOST, "rosbridgePort": PROM_PORT,
                            "healthSnapshotPath": snapshots.path(r.kind)}, f)
                    r.proc = subprocess.Popen(wrap + [args.agent, "-config", config],
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
                    procs.append(r.proc)
            with Netns(ns):
                for r in site_robots:
                    while not accepting_at(ROBOT_ADDRESS, r.port):
                        if r.proc.poll() is not None:
                            raise SystemExit("agent %s ended with status %d" % (
                                r.key, r.proc.returncode))
                        if time.monotonic() > deadline:
                            raise SystemExit("agent %s did not start in time" % (r.key,))
                        time.sleep(0.01)
        pss = [pss_kib(r.proc.pid) for r in robots]
        log("%d agents on %d sites serving after %.1f s; PSS before any scrape: total %.0f MiB, "
            "per agent %.0f KiB" % (len(robots), sites, time.monotonic() - started,
                                    sum(pss) / 1024, statistics.mean(pss)))

        conf = os.path.join(work, "central.yml")
        with open(conf, "w") as f:
            json.dump(central_config(interval), f)
        start_prometheus_in(net.central, "central", server + [
            "--config.file=" + conf, "--web.enable-remote-write-receiver",
            "--storage.tsdb.path=" + os.path.join(work, "central-data")])
        wait_ready(net.central, "central")
        for s in range(1, sites + 1):
            targets = os.path.join(work, "s%d" % s, "targets.json")
            with open(targets, "w") as f:
                json.dump([{"targets": ["%s:%d" % (ROBOT_ADDRESS, r.port)
                                        for r in robots if r.site == s]}], f)
            conf = os.path.join(work, "site-s%d.yml" % s)
            with open(conf, "w") as f:
                json.dump(site_config(s, interval, targets), f)
            # A site cut off would try to send what it holds for a minute when told to stop.
            start_prometheus_in(net.sites[s - 1], "s%d" % s, server + mode + [
                "--config.file=" + conf, "--storage.remote.flush-deadline=1s",
                "--storage.agent.path=" + os.path.join(work, "wal-s%d" % s)])
        for s in range(1, sites + 1):
            wait_ready(net.sites[s - 1], "s%d" % s)
        log("prometheus %s: central server and %d site agents (%s) ready" % (
            "3.x" if mode == ["--agent"] else "2.x", sites, mode[0]))

        problems = check_isolation(net, sites)

        while True:
            counts = {s["metric"].get("site", ""): float(s["value"][1]) for s in cq(
                'count by (site) (count_over_time(up{job="velmora"}[10m]) >= %d)' % ROUNDS)}
            if sum(counts.values()) >= len(robots):
                break
            if time.monotonic() > deadline:
                raise SystemExit("only %d of %d robots seen %d times at the central server in "
                                 "time" % (sum(counts.values()), len(robots), ROUNDS))
            time.sleep(0.5)
        print("%d sites x %d robots, site agents scraping every %g s, central answers after "
              "%d rounds (%.1f s after the agents served)" % (
                  sites, n, interval, ROUNDS, time.monotonic() - started))
        problems += check_central(cq, robots)

        # Costs over a few intervals of steady state (a glimpse only, when the run is short).
        window = 3 if args.no_alert_wait else max(4 * interval, 10)
        agent_pids = [r.proc.pid for r in robots]
        prom_pids = {name: p.pid for name, p in proms.items()}
        before = (time.monotonic(), metric_sums(net.central, deadline), cpu_seconds(agent_pids),
                  {k: process_cpu_seconds(p) for k, p in prom_pids.items()})
        time.sleep(min(window, max(0, deadline - time.monotonic() - 20)))
        after = (time.monotonic(), metric_sums(net.central, deadline),
                 cpu_seconds(agent_pids),
                  {k: process_cpu_seconds(p) for k, p in prom_pids.items()})
        span = after[0] - before[0]
        appended = "prometheus_tsdb_head_samples_appended_total"
        pss = [pss_kib(p) for p in agent_pids]
        print("robot agents' PSS: total %.0f MiB, per agent %.0f KiB (min %d, max %d); CPU "
              "%.3f cores in all" % (sum(pss) / 1024, statistics.mean(pss), min(pss), max(pss),
                                     (after[2] - before[2]) / span))
        print("central: PSS %.0f MiB, CPU %.3f cores, %.0f samples/s received" % (
            pss_kib(prom_pids["central"]) / 1024,
            (after[3]["central"] - before[3]["central"]) / span,
            (after[1].get(appended, 0) - before[1].get(appended, 0)) / span))
        site_pss = [pss_kib(prom_pids["s%d" % s]) / 1024 for s in range(1, sites + 1)]
        site_cpu = [(after[3]["s%d" % s] - before[3]["s%d" % s]) / span
                    for s in range(1, sites + 1)]
        print("site agents: PSS %.0f-%.0f MiB, CPU %.3f-%.3f cores (over %.0f s)" % (
            min(site_pss), max(site_pss), min(site_cpu), max(site_cpu), span))
        for s in range(1, sites + 1):
            m = metric_sums(net.sites[s - 1], deadline)
            sent = m.get("prometheus_remote_storage_samples_total", 0)
            failed = m.get("prometheus_remote_storage_samples_failed_total", 0)
            dropped = m.get("prometheus_remote_storage_samples_dropped_total", 0)
            print("site s%d writes: %.0f samples sent, %.0f failed, %.0f dropped, %.0f pending, "
                  "%.0f shards" % (s, sent, failed, dropped,
                                   m.get("prometheus_remote_storage_samples_pending", 0),
                                   m.get("prometheus_remote_storage_shards", 0)))
            if failed or dropped:
                problems.append("site s%d: %.0f samples failed, %.0f dropped" % (
                    s, failed, dropped))

        # One robot's controller goes offline; one site's uplink fails (the last site, after
        # the robot's change when there is only one).
        site, instance = changer.key
        selector = 'site="%s",instance="%s"' % (site, instance)
        alert_state = "pending" if args.no_alert_wait else "firing"
        snapshots.set_changer("controller", "offline")
        now = time.monotonic()
        watches = [
            Watch("robot %s controller offline, in a query" % site,
                  'count(velmora_ready{job="velmora",%s} == 0)' % selector, 1, now),
            Watch("robot %s controller offline, alert %s" % (site, alert_state),
                  'count(ALERTS{alertname="VelmoraComponentOffline",component="controller",'
                  'alertstate="%s",%s})' % (alert_state, selector), 1, now)]
        cut = sites
        silent = 2 * interval + min(interval, 5)
        uplink_watches = [Watch("site s%d uplink down, silent %g s in a query" % (cut, silent),
                                'count(time() - timestamp(up{job="velmora",site="s%d"}) > %g)'
                                % (cut, silent), n, None)]
        if not args.no_alert_wait:
            uplink_watches.append(Watch(
                "site s%d uplink down, every robot's agent-down alert firing" % cut,
                'count(ALERTS{alertname="VelmoraAgentDown",alertstate="firing",site="s%d"})'
                % cut, n, None))

        def see(phase):
            """Polls the central server until every watch of the phase has seen its change."""
            while time.monotonic() < deadline:
                for w in phase:
                    if w.seconds is None:
                        result = cq(w.expr)
                        if result and float(result[0]["value"][1]) >= w.want:
                            w.seconds = time.monotonic() - w.started
                if all(w.seconds is not None for w in phase):
                    break
                time.sleep(0.25)
            for w in phase:
                print("%-62s %s" % (w.name + ":", "%.1f s" % w.seconds if w.seconds is not None
                                    else "NOT SEEN in time"))
                if w.seconds is None:
                    problems.append("not seen in time: %s (%s)" % (w.name, w.expr))

        def cut_now():
            net.set_uplink(cut, "down")
            t = time.monotonic()
            for w in uplink_watches:
                w.started = t
            return time.time()

        if sites > 1:
            cut_wall = cut_now()
            see(watches + uplink_watches)
        else:
            see(watches)
            cut_wall = cut_now()
            see(uplink_watches)
        # The rest of the fleet is not affected.
        others = cq('ALERTS{alertname="VelmoraAgentDown",site!="s%d"}' % cut)
        if others:
            problems.append("agent down for robots of other sites: %s" % [
                (s["metric"].get("site"), s["metric"].get("instance")) for s in others[:5]])
        if sites > 1:
            alive = cq('count(time() - timestamp(up{job="velmora",site!="s%d"}) <= %g)' % (
                cut, silent))
            if not alive or float(alive[0]["value"][1]) < (sites - 1) * n:
                problems.append("sites with their uplink still seen silent: %s" % alive)


        # The uplink comes back: the site's agent sends what it scraped meanwhile, kept in its
        # write-ahead log, and the central server fills the gap.
        hold = cut_wall + 8 * interval - time.time()
        if hold > 0:
            time.sleep(min(hold, max(0, deadline - time.monotonic() - 10)))
        net.set_uplink(cut, "up")
        back_wall = time.time()
        see([Watch("site s%d uplink back, every robot fresh in a query" % cut,
                   'count(time() - timestamp(up{job="velmora",site="s%d"}) <= %g)' % (
                       cut, silent), n, time.monotonic())])
        outage = back_wall - cut_wall
        want = int(outage / interval) - 1
        filled = cq('min(count_over_time(up{job="velmora",site="s%d"}[%dms]))' % (
            cut, outage * 1000), at=back_wall)
        got = float(filled[0]["value"][1]) if filled else 0
        print("site s%d outage of %.1f s: at least %.0f samples per robot from it arrived late "
              "(%d expected)" % (cut, outage, got, want))
        if got < want:
            problems.append("the outage's samples did not arrive: %.0f of %d" % (got, want))

        if slow:
            print("the central server left %d queries unanswered for 30 s (while series first "
                  "arrived)" % len(slow))
        ok = verdict(problems)
    finally:
        snapshots.halt.set()
        stop_all(list(proms.values()))
        stop_all(procs)
        net.remove()
        if not ok:
            for path in logs:
                try:
                    with open(path) as f:
                        tail = f.read()[-1500:]
                except OSError:
                    continue
                if tail:
                    log("%s:\n%s" % (os.path.basename(path), tail))
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("robots", type=int, nargs="?", default=200, help="agents to start")
    ap.add_argument("--agent", required=True, help="the agent binary")
    ap.add_argument("--standin", required=True, help="the rosbridge stand-in binary")
    ap.add_argument("--limit", type=float, default=300, help="seconds the whole run may take")
    ap.add_argument("--sites", type=int, default=0,
                    help="S sites of N robots each, each site in network namespaces of its own")
    ap.add_argument("--interval", type=float, default=15,
                    help="with --sites: the scrape and rule interval in seconds")
    ap.add_argument("--no-alert-wait", action="store_true",
                    help="with --sites: see the change's alert pending rather than wait minutes "
                    "for the shipped rules to fire it")
    ap.add_argument("--netns-prefix", default="vf%d" % os.getpid(),
                    help="with --sites: the start of the names of the namespaces made here")
    args = ap.parse_args()
    deadline = time.monotonic() + args.limit
    if shutil.which("prometheus") is None:
        raise SystemExit("missing prometheus (Debian package prometheus; ./scripts/test.sh "
                         "installs it)")
    if args.sites:
        return run_sites(args, deadline)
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
        ok = verdict(problems)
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

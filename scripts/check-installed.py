#!/usr/bin/env python3
"""Runs the programs installed in the root file system ROOT, as their services would, and checks them.

Usage: check-installed.py ROOT LABEL

The installed example configuration, moved to a free loopback port, becomes
/etc/quorvane/velmora.json. Each program runs from ROOT under chroot as _velmora, with a
notification socket of its own that tells when it is ready. When the package has the snapshot
writer, velmora-diagnostics, it starts first (in the folder of the snapshot, which its service
would create) and must be ready and have written the snapshot. Then the agent: identity, health
and /metrics must answer 200 (the identity being the configuration's; with the writer, the
snapshot read), and SIGTERM must end each program with exit status 0. Prints one line of
figures: binary size, start to ready and to the first 200, and the idle RSS and PSS (under
qemu-user these are the emulator's). ROOT must have /proc mounted.
"""
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

READY_LIMIT = 30.0
STOP_LIMIT = 15.0
CONFIG = "/etc/quorvane/velmora.json"


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        raise Failure("GET %s: %s" % (path, e))


def json_of(path, body):
    try:
        return json.loads(body)
    except ValueError as e:
        raise Failure("%s answered no JSON (%s): %r" % (path, e, body[:200]))


def smaps_rollup(pid):
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] in ("Rss:", "Pss:"):
                figures[parts[0][:-1]] = int(parts[1])
    return figures


class Program:
    """One installed program run under chroot, its output in a log inside ROOT."""

    def __init__(self, root, run_dir, name):
        self.name = name
        self.log = os.path.join(run_dir, name + ".log")
        # The socket lives inside ROOT, where the program sees it under /run.
        path = os.path.join(run_dir, name + ".notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(path)
        os.chmod(path, 0o666)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "NOTIFY_SOCKET": path[len(root):]}
        self.started = time.monotonic()
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                [shutil.which("chroot") or "/usr/sbin/chroot", "--userspec=_velmora:_velmora",
                 root, "/usr/bin/" + name, "-config", CONFIG],
                stdout=out, stderr=subprocess.STDOUT, env=env)
        self.pidfd = os.pidfd_open(self.proc.pid)

    def wait_ready(self):
        """Waits for READY=1 or the program's end, whichever comes first; the time it took."""
        events = selectors.DefaultSelector()
        events.register(self.notify, selectors.EVENT_READ)
        events.register(self.pidfd, selectors.EVENT_READ)
        deadline = self.started + READY_LIMIT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("%s: no READY=1 within %.0f s" % (self.name, READY_LIMIT))
            for key, _ in events.select(left):
                if key.fileobj is not self.notify:
                    raise Failure("%s exited with status %d before it was ready" %
                                  (self.name, self.proc.wait()))
                if "READY=1" in self.notify.recv(4096).decode(errors="replace").split("\n"):
                    return time.monotonic()

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("%s still running %.0f s after SIGTERM" % (self.name, STOP_LIMIT))
        if code != 0:
            raise Failure("SIGTERM ended %s with status %d" % (self.name, code))

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.pidfd)
        self.notify.close()

    def tail(self):
        with open(self.log, errors="replace") as f:
            return f.read().splitlines()[-30:]


def check(root, config, port, programs, run_dir):
    """The checks; the line of figures."""
    writer = None
    if os.path.isfile(os.path.join(root, "usr/bin/velmora-diagnostics")):
        # What the writer's service has systemd make: the snapshot's folder, the writer's own.
        folder = os.path.join(root, os.path.dirname(config["healthSnapshotPath"]).lstrip("/"))
        os.makedirs(folder, mode=0o755, exist_ok=True)
        with open(os.path.join(root, "etc/passwd")) as f:
            user = next((line.split(":") for line in f if line.startswith("_velmora:")), None)
        if user is None:
            raise Failure("the package made no user _velmora")
        os.chown(folder, int(user[2]), int(user[3]))
        writer = Program(root, run_dir, "velmora-diagnostics")
        programs.append(writer)
        writer.wait_ready()
        snapshot = os.path.join(root, config["healthSnapshotPath"].lstrip("/"))
        if not os.path.isfile(snapshot):
            raise Failure("velmora-diagnostics is ready but wrote no %s" %
                          config["healthSnapshotPath"])

    agent = Program(root, run_dir, "velmora")
    programs.append(agent)
    ready = agent.wait_ready()
    status, _ = get(port, "/healthz")
    first_200 = time.monotonic()
    if status != 200:
        raise Failure("/healthz answered %d" % status)
    status, body = get(port, "/api/v1/identity")
    if status != 200 or json_of("/api/v1/identity", body) != config["identity"]:
        raise Failure("/api/v1/identity answered %d, not the configuration's identity: %r" %
                      (status, body))
    status, body = get(port, "/api/v1/health")
    if status != 200 or "status" not in json_of("/api/v1/health", body):
        raise Failure("/api/v1/health answered %d: %r" % (status, body))
    status, body = get(port, "/metrics")
    lines = body.decode(errors="replace").splitlines()
    if status != 200 or not any(line.startswith("velmora_ready ") for line in lines):
        raise Failure("/metrics answered %d without velmora_ready" % status)
    if writer and "velmora_snapshot_readable 1" not in lines:
        raise Failure("the agent does not read the writer's snapshot: %s" %
                      [line for line in lines if line.startswith("velmora_snapshot")])
    memory = smaps_rollup(agent.proc.pid)

    agent.stop()
    if writer:
        writer.stop()
    return ("%s answered 200, SIGTERM gave status 0; binary %d bytes, ready after %.0f ms, "
            "first 200 after %.0f ms, idle RSS %d KiB, PSS %d KiB" % (
                "identity, health and /metrics" + (" with the writer's snapshot" if writer else ""),
                os.path.getsize(os.path.join(root, "usr/bin/velmora")),
                (ready - agent.started) * 1000, (first_200 - agent.started) * 1000,
                memory.get("Rss", 0), memory.get("Pss", 0)))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    root, label = sys.argv[1], sys.argv[2]
    example = os.path.join(root, "usr/share/doc/velmora/examples/velmora.json")
    for path in (os.path.join(root, "usr/bin/velmora"), example):
        if not os.path.isfile(path):
            print("check-installed: %s: FAIL: %s was not installed" % (label, path[len(root):]),
                  file=sys.stderr)
            return 1

    with open(example) as f:
        config = json.load(f)
    port = free_port()
    config["httpPort"] = port
    os.makedirs(os.path.join(root, "etc/quorvane"), exist_ok=True)
    path = os.path.join(root, CONFIG.lstrip("/"))
    with open(path, "w") as f:
        json.dump(config, f, indent=2)
    os.chmod(path, 0o644)

    run_dir = tempfile.mkdtemp(prefix="velmora-check-", dir=os.path.join(root, "run"))
    os.chmod(run_dir, 0o755)
    programs = []
    try:
        figures = check(root, config, port, programs, run_dir)
    except Failure as e:
        print("check-installed: %s: FAIL: %s" % (label, e), file=sys.stderr)
        for p in programs:
            for line in p.tail():
                print("check-installed: %s: %s: %s" % (label, p.name, line), file=sys.stderr)
        return 1
    finally:
        for p in programs:
            p.end()
    print("check-installed: %s: %s" % (label, figures), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

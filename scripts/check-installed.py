#!/usr/bin/env python3
"""Runs the agent installed in the root file system ROOT, as the service would run it, and checks it.

Usage: check-installed.py ROOT LABEL

The installed example configuration, moved to a free loopback port, becomes
/etc/quorvane/velmora.json; the installed /usr/bin/velmora runs on it under chroot as _velmora,
with a notification socket that tells when it is listening. Identity, health and /metrics must
answer 200 (the identity being the configuration's), and SIGTERM must end the agent with exit
status 0. Prints one line of figures: binary size, start to ready and to the first 200, and the
idle RSS and PSS (under qemu-user these are the emulator's). ROOT must have /proc mounted.
"""
import json
import selectors
import os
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


def fail(label, message, log=None):
    print("check-installed: %s: FAIL: %s" % (label, message), file=sys.stderr)
    if log:
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()[-30:]
        for line in lines:
            print("check-installed: %s: agent: %s" % (label, line), file=sys.stderr)
    sys.exit(1)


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


def smaps_rollup(pid):
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] in ("Rss:", "Pss:"):
                figures[parts[0][:-1]] = int(parts[1])
    return figures


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    root, label = sys.argv[1], sys.argv[2]
    binary = os.path.join(root, "usr/bin/velmora")
    example = os.path.join(root, "usr/share/doc/velmora/examples/velmora.json")
    for path in (binary, example):
        if not os.path.isfile(path):
            fail(label, "%s was not installed" % path[len(root):])

    with open(example) as f:
        config = json.load(f)
    port = free_port()
    config["httpPort"] = port
    etc = os.path.join(root, "etc/quorvane")
    os.makedirs(etc, exist_ok=True)
    with open(os.path.join(etc, "velmora.json"), "w") as f:
        json.dump(config, f, indent=2)
    os.chmod(os.path.join(etc, "velmora.json"), 0o644)

    # The socket lives inside ROOT, where the agent sees it as /run/velmora-check/notify.
    run_dir = tempfile.mkdtemp(prefix="velmora-check-", dir=os.path.join(root, "run"))
    os.chmod(run_dir, 0o755)
    notify_path = os.path.join(run_dir, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    os.chmod(notify_path, 0o666)
    log = os.path.join(run_dir, "agent.log")

    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           "NOTIFY_SOCKET": "/run/" + os.path.basename(run_dir) + "/notify"}
    started = time.monotonic()
    with open(log, "wb") as out:
        agent = subprocess.Popen(
            [shutil.which("chroot") or "/usr/sbin/chroot", "--userspec=_velmora:_velmora", root, "/usr/bin/velmora", "-config",
             "/etc/quorvane/velmora.json"], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        # Readiness or the agent's end, whichever comes first.
        events = selectors.DefaultSelector()
        events.register(notify, selectors.EVENT_READ)
        events.register(os.pidfd_open(agent.pid), selectors.EVENT_READ)
        deadline = started + READY_LIMIT
        ready = None
        while ready is None:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(label, "no READY=1 within %.0f s" % READY_LIMIT, log)
            for key, _ in events.select(left):
                if key.fileobj is not notify:
                    fail(label, "exited with status %d before it was ready" % agent.wait(), log)
                if "READY=1" in notify.recv(4096).decode(errors="replace").split("\n"):
                    ready = time.monotonic()
        status, _ = get(port, "/healthz")
        first_200 = time.monotonic()
        if status != 200:
            fail(label, "/healthz answered %d" % status, log)

        status, body = get(port, "/api/v1/identity")
        if status != 200:
            fail(label, "/api/v1/identity answered %d" % status, log)
        if json.loads(body) != config["identity"]:
            fail(label, "/api/v1/identity is not the configuration's identity: %r" % body, log)
        status, body = get(port, "/api/v1/health")
        if status != 200 or "status" not in json.loads(body):
            fail(label, "/api/v1/health answered %d: %r" % (status, body), log)
        status, body = get(port, "/metrics")
        if status != 200 or b"\nvelmora_ready " not in b"\n" + body:
            fail(label, "/metrics answered %d without velmora_ready" % status, log)
        memory = smaps_rollup(agent.pid)

        os.kill(agent.pid, signal.SIGTERM)
        try:
            code = agent.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            fail(label, "still running %.0f s after SIGTERM" % STOP_LIMIT, log)
        if code != 0:
            fail(label, "SIGTERM ended it with status %d" % code, log)
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        notify.close()

    print("check-installed: %s: identity, health and /metrics answered 200, SIGTERM gave status 0; "
          "binary %d bytes, ready after %.0f ms, first 200 after %.0f ms, idle RSS %d KiB, "
          "PSS %d KiB" % (label, os.path.getsize(binary), (ready - started) * 1000,
                          (first_200 - started) * 1000, memory.get("Rss", 0),
                          memory.get("Pss", 0)), file=sys.stderr)


if __name__ == "__main__":
    main()

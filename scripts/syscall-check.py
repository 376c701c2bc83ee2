#!/usr/bin/env python3
"""Runs the installed agent under strace -f through start, every route (/metrics with its reading
of /proc/self included), error answers, a health probe and SIGTERM, plus a configuration error
and a taken port, and fails when it makes a system call that velmora.service does not allow:
@system-service less @privileged and @resources, as systemd-analyze on this machine lists them,
or opens a socket of a family outside RestrictAddressFamilies. Given a second binary, the snapshot
writer, it also runs that one under strace through start, a subscription to a small WebSocket
server, a message, a written snapshot and SIGTERM, against the same filter (its unit has the
same); then once more over TLS ("scheme": "wss"), its authority read from "caFile" and the server's
certificate checked for "serverName", certificates made with the openssl tool for the run.
Usage: syscall-check.py BINARY [WRITER_BINARY]"""

import base64
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/velmora"
WRITER = sys.argv[2] if len(sys.argv) > 2 else None


def syscall_groups():
    """Each group of `systemd-analyze syscall-filter` with its members, groups not expanded."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], check=True, capture_output=True,
                         text=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith(" ") and current is not None:
            item = line.strip()
            if item and not item.startswith("#"):
                current.append(item)
        else:
            current = None
    return groups


def expand(groups, name, seen=None):
    seen = set() if seen is None else seen
    calls = set()
    for item in groups[name]:
        if item.startswith("@"):
            if item not in seen:
                seen.add(item)
                calls |= expand(groups, item, seen)
        else:
            calls.add(item)
    return calls


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def utc_now():
    now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%06dZ" % (now % 1 * 1e6)


def write_config(folder, port, rosbridge_port):
    snapshot = os.path.join(folder, "health.json")
    with open(snapshot, "w") as f:
        json.dump({"schemaVersion": 1, "components": {"controller": "ready"},
                   "observedAt": utc_now()}, f)
    config = os.path.join(folder, "velmora.json")
    with open(config, "w") as f:
        json.dump({"identity": {"schemaVersion": 1, "protocolVersion": "1.0.0",
                                "robotId": "r1", "displayName": "R 1", "model": "m",
                                "capabilities": [], "rosbridgePort": rosbridge_port,
                                "isSimulator": True},
                   "listenAddress": "127.0.0.1", "httpPort": port,
                   "rosbridgeHost": "127.0.0.1", "rosbridgePort": rosbridge_port,
                   "healthSnapshotPath": snapshot}, f)
    return config


def traced(log, args, env, binary=None):
    return subprocess.Popen(["strace", "-f", "-qq", "-o", log, binary or BINARY] + args, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def agent_pid(strace_pid, binary=None):
    """The child of strace that runs the binary: strace forks short-lived children of its own at
    start to probe the kernel, so the first child seen need not be the traced program."""
    want = os.path.realpath(binary or BINARY)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
                children = f.read().split()
        except FileNotFoundError:
            children = []
        for child in children:
            try:
                if os.readlink("/proc/%s/exe" % child) == want:
                    return int(child)
            except OSError:
                pass  # gone, or not yet the program
        time.sleep(0.05)
    sys.exit("syscall-check: %s did not start under strace" % want)


def serve_run(folder, log):
    rosbridge = socket.socket()  # listens and never accepts: the probe's connect succeeds
    rosbridge.bind(("127.0.0.1", 0))
    rosbridge.listen(8)
    port = free_port()
    config = write_config(folder, port, rosbridge.getsockname()[1])
    notify_path = os.path.join(folder, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(30)
    env = {"TZ": "UTC", "NOTIFY_SOCKET": notify_path, "WATCHDOG_USEC": "200000"}
    proc = traced(log, ["-config", config], env)
    pid = agent_pid(proc.pid)
    messages = []
    # READY=1 comes with a status text in the same message; watchdog pings may come between.
    while not any(m.startswith("READY=1") for m in messages):
        messages.append(notify.recv(4096).decode())
    requests = [("GET", "/api/v1/identity", None, 200), ("GET", "/api/v1/health", None, 200),
                ("GET", "/healthz", None, 200), ("HEAD", "/api/v1/health", None, 200),
                ("GET", "/metrics", None, 200),
                ("GET", "/nowhere", None, 404), ("POST", "/healthz", b"x", 405),
                ("GET", "/api//v1/identity", None, 307)]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for method, path, body, status in requests:
        conn.request(method, path, body=body)
        answer = conn.getresponse()
        answer.read()
        if answer.status != status:
            sys.exit("syscall-check: %s %s answered %d, not %d" % (method, path, answer.status,
                                                                  status))
    # A declared body over the limit, on a connection of its own: the agent closes it.
    big = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    big.putrequest("POST", "/healthz")
    big.putheader("Content-Length", str(2 << 20))
    big.endheaders()
    if big.getresponse().status != 413:
        sys.exit("syscall-check: a body over the limit was not refused")
    while not any(m.startswith("WATCHDOG=1") for m in messages):
        messages.append(notify.recv(4096).decode())
    os.kill(pid, signal.SIGTERM)
    conn.close()
    big.close()
    proc.communicate(timeout=30)
    rosbridge.close()
    notify.close()


def failing_runs(folder, log_prefix):
    """A configuration that does not load (status 2) and a port that is taken (status 1)."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    config = write_config(folder, taken.getsockname()[1], free_port())
    for name, args, status in [("config", ["-config", os.path.join(folder, "missing.json")], 2),
                               ("bind", ["-config", config], 1)]:
        proc = traced(log_prefix + name, args, {"TZ": "UTC"})
        proc.communicate(timeout=60)
        if proc.returncode != status:
            sys.exit("syscall-check: the %s failure ended with %d, not %d" % (name,
                                                                             proc.returncode,
                                                                             status))
    taken.close()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit("syscall-check: the writer closed the WebSocket connection early")
        data += chunk
    return data


def read_frame(conn):
    """One client frame: (opcode, payload), unmasked."""
    head = read_exactly(conn, 2)
    length = head[1] & 0x7F
    if length == 126:
        length = int.from_bytes(read_exactly(conn, 2), "big")
    elif length == 127:
        length = int.from_bytes(read_exactly(conn, 8), "big")
    mask = read_exactly(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exactly(conn, length)))
    return head[0] & 0x0F, payload


def server_frame(opcode, payload):
    size = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([size]) if size < 126 else
                                     bytes([126]) + size.to_bytes(2, "big"))
    return head + payload


def make_certificates(folder):
    """An authority and a server certificate it signed for localhost: (ca, cert, key) paths."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca-key.pem")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    request, extensions = os.path.join(folder, "cert.csr"), os.path.join(folder, "cert.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName = DNS:localhost\nextendedKeyUsage = serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for cmd in (["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2",
                                         "-subj", "/CN=velmora syscall-check authority"],
                ["req"] + ec + ["-keyout", key, "-out", request, "-subj", "/CN=localhost"],
                ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-days", "2", "-extfile", extensions, "-out", cert]):
        done = subprocess.run(["openssl"] + cmd, capture_output=True, text=True)
        if done.returncode:
            sys.exit("syscall-check: openssl %s: %s" % (cmd[0], done.stderr.strip()))
    return ca, cert, key


def writer_run(folder, log, tls=False):
    """The writer subscribes, takes one message, writes its snapshot and stops on SIGTERM; with tls,
    over wss to a server whose certificate it checks against an authority of its own caFile."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(30)
    snapshot = os.path.join(folder, "writer-health%s.json" % ("-tls" if tls else ""))
    config = write_config(folder, free_port(), server.getsockname()[1])
    with open(config) as f:
        doc = json.load(f)
    doc["healthSnapshotPath"] = snapshot
    doc["diagnostics"] = {"components": [{"component": "controller", "match": "^motor"}]}
    server_side = None
    if tls:
        ca, cert, key = make_certificates(folder)
        doc["diagnostics"].update({"scheme": "wss", "caFile": ca, "serverName": "localhost"})
        server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_side.load_cert_chain(cert, key)
    with open(config, "w") as f:
        json.dump(doc, f)
    notify_path = os.path.join(folder, "writer-notify" + ("-tls" if tls else ""))
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(30)
    env = {"TZ": "UTC", "NOTIFY_SOCKET": notify_path, "WATCHDOG_USEC": "200000"}
    proc = traced(log, ["-config", config], env, WRITER)
    pid = agent_pid(proc.pid, WRITER)
    conn, _ = server.accept()
    conn.settimeout(30)
    if server_side:
        try:
            conn = server_side.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.exit("syscall-check: the TLS handshake with the writer failed: %s" % e)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            sys.exit("syscall-check: the writer sent no upgrade request")
        request += chunk
    key = re.search(rb"(?i)sec-websocket-key: *([^\r]+)", request).group(1).strip()
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    opcode, payload = read_frame(conn)
    if opcode != 1 or json.loads(payload).get("op") != "subscribe":
        sys.exit("syscall-check: the writer did not subscribe: %r" % payload)
    message = {"op": "publish", "topic": "/diagnostics",
               "msg": {"status": [{"level": 0, "name": "motor: ok"}]}}
    conn.sendall(server_frame(1, json.dumps(message).encode()))
    deadline = time.monotonic() + 30
    while True:
        try:
            with open(snapshot) as f:
                if json.load(f)["components"].get("controller") == "ready":
                    break
        except (FileNotFoundError, ValueError, KeyError):
            pass
        if time.monotonic() > deadline:
            sys.exit("syscall-check: the writer's snapshot did not follow the message")
        time.sleep(0.05)
    messages = []
    while not any(m.startswith("WATCHDOG=1") for m in messages):
        messages.append(notify.recv(4096).decode())
    os.kill(pid, signal.SIGTERM)
    # The subscription is ended and the link closed: answer the close so it ends at once.
    while True:
        opcode, payload = read_frame(conn)
        if opcode == 8:
            conn.sendall(server_frame(8, payload[:2]))
            break
    proc.communicate(timeout=30)
    if proc.returncode != 0:
        sys.exit("syscall-check: the writer ended with %d, not 0" % proc.returncode)
    conn.close()
    server.close()
    notify.close()


def main():
    groups = syscall_groups()
    allowed = (expand(groups, "@system-service") -
               expand(groups, "@privileged") - expand(groups, "@resources"))
    with tempfile.TemporaryDirectory() as folder:
        serve_run(folder, os.path.join(folder, "trace-serve"))
        failing_runs(folder, os.path.join(folder, "trace-"))
        if WRITER:
            writer_run(folder, os.path.join(folder, "trace-writer"))
            writer_run(folder, os.path.join(folder, "trace-writer-tls"), tls=True)
        used, families = set(), set()
        call = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z_][a-z0-9_]*)[( ]")
        family = re.compile(r"^\d+\s+socket(?:pair)?\((AF_[A-Z0-9]+)")
        for name in sorted(os.listdir(folder)):
            if not name.startswith("trace-"):
                continue
            with open(os.path.join(folder, name)) as f:
                for line in f:
                    m = call.match(line)
                    if m:
                        used.add(m.group(1))
                    m = family.match(line)
                    if m:
                        families.add(m.group(1))
    # strace's own execve of the agent happens before the filter would apply, as systemd's does.
    outside = sorted(used - allowed)
    print("syscall-check: %d distinct system calls: %s" % (len(used), " ".join(sorted(used))))
    if outside:
        sys.exit("syscall-check: outside the service's filter: " + " ".join(outside))
    print("syscall-check: socket families: " + " ".join(sorted(families)))
    foreign = sorted(families - {"AF_INET", "AF_INET6", "AF_UNIX"})
    if foreign:
        sys.exit("syscall-check: socket families outside the service's: " + " ".join(foreign))
    print("syscall-check: all within @system-service less @privileged and @resources")


if __name__ == "__main__":
    main()

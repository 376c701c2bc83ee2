"""Asks a running agent on loopback every route and every error answer it can give, and checks
each answer's status, headers and body against the OpenAPI document.

Usage: check_live.py AGENT_BINARY"""

import datetime
import http.client
import json
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import contract

LIMIT = 30.0
OVER_LIMIT = str(1048576 + 1)


class RosbridgeStandIn:
    """A loopback listener that accepts and closes connections, as the agent's check needs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        self.sock.close()


def snapshot(observed_at):
    stamp = observed_at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return json.dumps({"schemaVersion": 1, "components": {"controller": "ready", "lidar": "ready"},
                       "observedAt": stamp}) + "\n"


def now():
    return datetime.datetime.now(datetime.timezone.utc)


class Case:
    """One request and what must hold of its answer beyond the OpenAPI document."""

    def __init__(self, method, target, status, headers=(), location=None, report=None,
                 fresh=None):
        self.method, self.target, self.status = method, target, status
        self.headers, self.location, self.report, self.fresh = headers, location, report, fresh


CASES = [
    Case("GET", "/api/v1/identity", 200),
    Case("HEAD", "/api/v1/identity", 200),
    Case("GET", "/api/v1/health", 200, report="ready", fresh=True),
    Case("GET", "/api/v1/health?verbose=1", 200, report="ready", fresh=True),
    Case("GET", "/api/v1/%68ealth", 200, report="ready", fresh=True),
    Case("GET", "/api/v1/health", 200, report="degraded", fresh=False),
    Case("HEAD", "/api/v1/health", 200, fresh=False),
    Case("GET", "/healthz", 200),
    Case("HEAD", "/healthz", 200),
    Case("GET", "/metrics", 200, fresh=True),
    Case("HEAD", "/metrics", 200),
    Case("GET", "/metrics?x=1", 200, fresh=False),
    Case("GET", "/api/v1//identity", 307, location="/api/v1/identity"),
    Case("HEAD", "//api/v1/health", 307, location="/api/v1/health"),
    Case("GET", "/./healthz?x=1", 307, location="/healthz?x=1"),
    Case("GET", "/api/v1/x/../health", 307, location="/api/v1/health"),
    Case("GET", "/", 404),
    Case("GET", "/api/v1", 404),
    Case("POST", "/anything", 404),
    Case("GET", "/healthz/", 404),
    Case("GET", "/HEALTHZ", 404),
    Case("GET", "/metrics/", 404),
    Case("HEAD", "/api/v1/health/", 404),
    Case("POST", "/healthz", 405),
    Case("PUT", "/api/v1/identity", 405),
    Case("OPTIONS", "/api/v1/health", 405),
    Case("DELETE", "/api/v1/health", 405),
    Case("PATCH", "/healthz", 405),
    Case("POST", "/metrics", 405),
    Case("get", "/metrics", 405),
    Case("TRACE", "/api/v1/identity", 405),
    Case("get", "/healthz", 405),
    Case("POST", "/api/v1/health", 413, headers=[("Content-Length", OVER_LIMIT)]),
    Case("GET", "/healthz", 413, headers=[("Content-Length", OVER_LIMIT)]),
    Case("HEAD", "/api/v1/identity", 413, headers=[("Content-Length", OVER_LIMIT)]),
    Case("PUT", "/nowhere", 413, headers=[("Content-Length", OVER_LIMIT)]),
]


def send(conn, method, target, headers=()):
    conn.putrequest(method, target, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    conn.endheaders()
    response = conn.getresponse()
    body = response.read()
    return response.status, response.getheaders(), body


def check(c, failures, case, status, headers, body):
    where = f"{case.method} {case.target}"
    for problem in contract.check_answer(c, case.method, case.target, status, headers, body):
        failures.add(where, problem)
    if status != case.status:
        failures.add(where, f"status {status}, expected {case.status}")
    if case.location is not None:
        location = dict((k.lower(), v) for k, v in headers).get("location")
        if location != case.location:
            failures.add(where, f"Location {location!r}, expected {case.location!r}")
    if case.report is not None and status == 200:
        reported = json.loads(body).get("status")
        if reported != case.report:
            failures.add(where, f"health status {reported!r}, expected {case.report!r}")
    print(f"{status} {where} {body[:80]!r}")


def wait_refused(port, limit=LIMIT):
    """Waits until the agent no longer accepts connections: it closes its listener only after it
    has marked itself as shutting down."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        time.sleep(0.005)
    return False


def main():
    binary = sys.argv[1]
    failures = contract.Failures()
    c = contract.Contract()
    rosbridge = RosbridgeStandIn()
    with tempfile.TemporaryDirectory() as work:
        health = pathlib.Path(work) / "health.json"
        config = {
            "identity": {
                "schemaVersion": 1, "protocolVersion": "1.2.0", "robotId": "rover-07",
                "displayName": "Rover 07 (simulated)", "model": "rover-sim",
                "capabilities": ["navigation", "telemetry"], "rosbridgePort": 9090,
                "isSimulator": True,
            },
            "listenAddress": "127.0.0.1", "httpPort": 0, "rosbridgeHost": "127.0.0.1",
            "rosbridgePort": rosbridge.port, "healthSnapshotPath": str(health),
        }
        config_path = pathlib.Path(work) / "velmora.json"
        agent, port = contract.start_serving(binary, config, config_path, LIMIT)
        try:
            for case in CASES:
                if case.fresh is not None:
                    stamp = now() if case.fresh else now() - datetime.timedelta(minutes=10)
                    contract.write_atomically(health, snapshot(stamp))
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
                try:
                    check(c, failures, case, *send(conn, case.method, case.target, case.headers))
                finally:
                    conn.close()

            # Connections opened before the signal are still served during the shutdown; new ones
            # are refused once the listener is closed.
            contract.write_atomically(health, snapshot(now()))
            late = [Case("GET", "/healthz", 503), Case("HEAD", "/healthz", 503),
                    Case("GET", "/api/v1/identity", 200)]
            conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT) for _ in late]
            for conn in conns:
                conn.connect()
            agent.send_signal(signal.SIGTERM)
            if not wait_refused(port):
                failures.add("shutdown", "the listener still accepts connections")
            for case, conn in zip(late, conns):
                try:
                    check(c, failures, case, *send(conn, case.method, case.target))
                finally:
                    conn.close()
            try:
                agent.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                failures.add("shutdown", "the agent did not stop")
            if agent.returncode != 0:
                failures.add("shutdown", f"exit status {agent.returncode}")
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.wait()
            rosbridge.close()
    failures.exit()


if __name__ == "__main__":
    sys.exit(main())

"""Scrapes /metrics of a running agent on loopback whose snapshot holds hostile component names,
has promtool check the answer, and reads it back: every name, state and counter as set up.

Usage: check_metrics.py AGENT_BINARY PROMTOOL"""

import datetime
import http.client
import json
import pathlib
import subprocess
import sys
import tempfile

import contract
from check_live import RosbridgeStandIn

LIMIT = 30.0

# Component names as a snapshot writer might send them, with the state each must show.
COMPONENTS = {
    "controller": ("ready", "ready"),
    'lidar "front"': ("offline", "offline"),
    "back\\slash": ("ready", "ready"),
    "line\nfeed": ("unknown", "unknown"),
    "\\n not a line feed": ("offline", "offline"),
    "ünïcödé ✓": ("offline", "offline"),
    "tab\tand} brace{=,": ("ready", "ready"),
    "": ("ready", "ready"),
    "arm": ("Ready", "unknown"),
}
STATES = ("ready", "offline", "unknown")


def parse(text):
    """The samples of an exposition as (name, labels, value), unescaping label values as
    Prometheus does."""
    samples = []
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        i = 0
        while i < len(line) and line[i] not in "{ ":
            i += 1
        name, labels = line[:i], {}
        if i < len(line) and line[i] == "{":
            i += 1
            while line[i] != "}":
                eq = line.index("=", i)
                key = line[i:eq]
                assert line[eq + 1] == '"', line
                j, value = eq + 2, []
                while line[j] != '"':
                    if line[j] == "\\":
                        value.append({"\\": "\\", '"': '"', "n": "\n"}[line[j + 1]])
                        j += 2
                    else:
                        value.append(line[j])
                        j += 1
                labels[key] = "".join(value)
                i = j + 1
                if line[i] == ",":
                    i += 1
            i += 1
        samples.append((name, labels, float(line[i:].strip())))
    return samples


def get(port, method, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    try:
        conn.request(method, target)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def check(failures, promtool, text, before):
    checked = subprocess.run([promtool, "check", "metrics"], input=text.encode("utf-8"),
                             capture_output=True, timeout=LIMIT)
    if checked.returncode != 0 or checked.stdout or checked.stderr:
        failures.add("promtool check metrics", f"status {checked.returncode}: "
                     f"{(checked.stdout + checked.stderr).decode('utf-8', 'replace')}")
    samples = parse(text)

    def values(name):
        return [(labels, value) for n, labels, value in samples if n == name]

    states = {}
    for labels, value in values("velmora_component_state"):
        states.setdefault(labels["component"], {})[labels["state"]] = value
    want = {name: shown for name, (_, shown) in COMPONENTS.items()}
    want["rosbridge"] = "ready"
    if set(states) != set(want):
        failures.add("velmora_component_state", f"components {sorted(states)}, "
                     f"expected {sorted(want)}")
    for name, shown in want.items():
        expected = {s: 1.0 if s == shown else 0.0 for s in STATES}
        if states.get(name) != expected:
            failures.add(f"component {name!r}", f"states {states.get(name)}, expected {expected}")

    single = {name: [v for _, v in values(name)] for name in (
        "velmora_ready", "velmora_snapshot_readable", "velmora_snapshot_age_seconds",
        "velmora_uptime_seconds", "velmora_rosbridge_probe_duration_seconds",
        "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds", "process_virtual_memory_bytes")}
    for name, got in single.items():
        if len(got) != 1:
            failures.add(name, f"{len(got)} samples, expected 1")
    if single["velmora_ready"] != [1.0] or single["velmora_snapshot_readable"] != [1.0]:
        failures.add("status", f"ready {single['velmora_ready']}, "
                     f"readable {single['velmora_snapshot_readable']}")
    age = single["velmora_snapshot_age_seconds"]
    if len(age) == 1 and not -2 <= age[0] <= 5:
        failures.add("velmora_snapshot_age_seconds", f"{age[0]} outside the freshness window")
    start = single["process_start_time_seconds"]
    if len(start) == 1 and not before - 60 <= start[0] <= before + LIMIT:
        failures.add("process_start_time_seconds", f"{start[0]}, the agent started at {before}")

    requests = {(labels["route"], labels["code"]): value
                for labels, value in values("velmora_http_requests_total")}
    expected = {("/healthz", "200"): 2.0, ("other", "404"): 1.0, ("other", "307"): 1.0,
                ("/metrics", "405"): 1.0}
    if requests != expected:
        failures.add("velmora_http_requests_total", f"{requests}, expected {expected}")

    info = values("velmora_info")
    want_info = {"robot_id": 'rb "07"\\', "model": "rover-sim", "protocol_version": "1.2.0",
                 "simulator": "true"}
    if len(info) != 1 or {k: info[0][0].get(k) for k in want_info} != want_info or \
            not info[0][0].get("version"):
        failures.add("velmora_info", f"{info}")


def main():
    binary, promtool = sys.argv[1], sys.argv[2]
    failures = contract.Failures()
    rosbridge = RosbridgeStandIn()
    with tempfile.TemporaryDirectory() as work:
        health = pathlib.Path(work) / "health.json"
        config = {
            "identity": {
                "schemaVersion": 1, "protocolVersion": "1.2.0", "robotId": 'rb "07"\\',
                "displayName": "Rover 07", "model": "rover-sim", "capabilities": [],
                "rosbridgePort": 9090, "isSimulator": True,
            },
            "listenAddress": "127.0.0.1", "httpPort": 0, "rosbridgeHost": "127.0.0.1",
            "rosbridgePort": rosbridge.port, "healthSnapshotPath": str(health),
        }
        config_path = pathlib.Path(work) / "velmora.json"
        before = datetime.datetime.now().timestamp()
        agent, port = contract.start_serving(binary, config, config_path, LIMIT)
        try:
            for method, target in (("GET", "/healthz"), ("GET", "/healthz"), ("GET", "/nope"),
                                   ("GET", "//metrics"), ("POST", "/metrics")):
                get(port, method, target)
            stamp = datetime.datetime.now(datetime.timezone.utc)
            contract.write_atomically(health, json.dumps({
                "schemaVersion": 1, "observedAt": stamp.strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
                "components": {name: state for name, (state, _) in COMPONENTS.items()}}))
            status, body = get(port, "GET", "/metrics")
            if status != 200:
                failures.add("GET /metrics", f"status {status}")
            else:
                check(failures, promtool, body.decode("utf-8"), before)
        finally:
            agent.kill()
            agent.wait()
            rosbridge.close()
    failures.exit()


if __name__ == "__main__":
    sys.exit(main())

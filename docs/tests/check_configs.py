"""Checks the configuration schema against the agent itself: every configuration in the tables is
given to the real agent binary and to the schema, and the two must agree as the tables say.

Usage: check_configs.py AGENT_BINARY"""

import copy
import json
import pathlib
import re
import signal
import subprocess
import sys
import tempfile

import contract

TIMEOUT = 30.0

BASE = {
    "identity": {
        "schemaVersion": 1,
        "protocolVersion": "1.2.0",
        "robotId": "rover-07",
        "displayName": "Rover 07 (simulated)",
        "model": "rover-sim",
        "capabilities": ["navigation", "telemetry"],
        "rosbridgePort": 9090,
        "isSimulator": True,
    },
    "listenAddress": "127.0.0.1",
    "httpPort": 0,  # replaced by a free port for each run
    "rosbridgeHost": "127.0.0.1",
    "rosbridgePort": 9090,
    "healthSnapshotPath": "/nonexistent/velmora-health.json",
}
DROP = object()


def with_(**changes):
    """The base configuration with changes; a key "identity_x" changes identity.x, DROP removes."""

    def make(base):
        doc = copy.deepcopy(base)
        for key, value in changes.items():
            target, name = (doc["identity"], key[9:]) if key.startswith("identity_") else (doc, key)
            if value is DROP:
                del target[name]
            else:
                target[name] = value
        return json.dumps(doc)

    return make


def text(make_text):
    """A configuration written as raw text, for what json.dumps cannot spell."""
    return lambda base: make_text(json.dumps(base))


def port_written(suffix):
    return text(lambda t: re.sub(r'"httpPort": ([0-9]+)', rf'"httpPort": \g<1>{suffix}', t))


NUMBER = ("only the loader can check how a number is written: JSON Schema's integer type judges "
          "the value, so 8080.0 is the integer 8080 to it, while the agent refuses a fraction or "
          "an exponent")
NOT_JSON = "not JSON: refused by any parser before a schema applies"
CASE_KEYS = ("only the loader matches keys regardless of letter case and takes the later of two "
             "spellings; to a schema HTTPPORT is an unknown key, so it cannot see that it "
             "overrides httpPort")

# Configurations the agent refuses at start (exit status 2). The last column is None where the
# schema refuses them too, and otherwise says why only the loader can check the rule.
REFUSED = [
    ("the whole file null", text(lambda t: "null"), None),
    ("an array", text(lambda t: "[]"), None),
    ("identity missing", with_(identity=DROP), None),
    ("identity not an object", with_(identity="rover-07"), None),
    ("schemaVersion 2", with_(identity_schemaVersion=2), None),
    ("schemaVersion missing", with_(identity_schemaVersion=DROP), None),
    ("schemaVersion as text", with_(identity_schemaVersion="1"), None),
    ("protocolVersion 1.0", with_(identity_protocolVersion="1.0"), None),
    ("protocolVersion 1.0.0.0", with_(identity_protocolVersion="1.0.0.0"), None),
    ("protocolVersion 01.0.0", with_(identity_protocolVersion="01.0.0"), None),
    ("protocolVersion 1.0.0-", with_(identity_protocolVersion="1.0.0-"), None),
    ("protocolVersion v1.0.0", with_(identity_protocolVersion="v1.0.0"), None),
    ("protocolVersion with a leading blank", with_(identity_protocolVersion=" 1.0.0"), None),
    ("protocolVersion with a final line feed", with_(identity_protocolVersion="1.0.0\n"), None),
    ("protocolVersion 2.1.0", with_(identity_protocolVersion="2.1.0"), None),
    ("protocolVersion 10.0.0", with_(identity_protocolVersion="10.0.0"), None),
    ("protocolVersion missing", with_(identity_protocolVersion=DROP), None),
    ("robotId blanks and tabs", with_(identity_robotId=" \t "), None),
    ("robotId empty", with_(identity_robotId=""), None),
    ("displayName U+00A0 and U+3000", with_(identity_displayName="\u00a0\u3000"), None),
    ("displayName U+0085", with_(identity_displayName="\u0085"), None),
    ("model missing", with_(identity_model=DROP), None),
    ("model null", with_(identity_model=None), None),
    ("capabilities missing", with_(identity_capabilities=DROP), None),
    ("capabilities null", with_(identity_capabilities=None), None),
    ("capabilities a text", with_(identity_capabilities="navigation"), None),
    ("a capability with NUL", with_(identity_capabilities=["a", "b\u0000c", "d"]), None),
    ("identity rosbridgePort 0", with_(identity_rosbridgePort=0), None),
    ("identity rosbridgePort missing", with_(identity_rosbridgePort=DROP), None),
    ("identity rosbridgePort 70000", with_(identity_rosbridgePort=70000), None),
    ("identity rosbridgePort -1", with_(identity_rosbridgePort=-1), None),
    ("isSimulator missing", with_(identity_isSimulator=DROP), None),
    ("isSimulator null", with_(identity_isSimulator=None), None),
    ("isSimulator as text", with_(identity_isSimulator="false"), None),
    ("listenAddress blanks", with_(listenAddress="   "), None),
    ("listenAddress missing", with_(listenAddress=DROP), None),
    ("listenAddress a number", with_(listenAddress=127), None),
    ("httpPort 0", with_(httpPort=0), None),
    ("httpPort missing", with_(httpPort=DROP), None),
    ("httpPort 70000", with_(httpPort=70000), None),
    ("httpPort -1", with_(httpPort=-1), None),
    ("httpPort 80.5", with_(httpPort=80.5), None),
    ("httpPort as text", with_(httpPort="8080"), None),
    ("rosbridgeHost U+2028", with_(rosbridgeHost="\u2028"), None),
    ("rosbridgeHost missing", with_(rosbridgeHost=DROP), None),
    ("rosbridgePort 0", with_(rosbridgePort=0), None),
    ("rosbridgePort 65536", with_(rosbridgePort=65536), None),
    ("healthSnapshotPath empty", with_(healthSnapshotPath=""), None),
    ("healthSnapshotPath null", with_(healthSnapshotPath=None), None),
    ("httpPort written 8080.0", port_written(".0"), NUMBER),
    ("httpPort written with an exponent", port_written("e0"), NUMBER),
    ("schemaVersion written 1.0",
     text(lambda t: t.replace('"schemaVersion": 1', '"schemaVersion": 1.0')), NUMBER),
    ("httpPort 0 spelt HTTPPORT after httpPort",
     text(lambda t: t[:-1] + ', "HTTPPORT": 0}'), CASE_KEYS),
    ("two objects one after the other", text(lambda t: t + "\n{}"), NOT_JSON),
    ("an empty file", text(lambda t: ""), NOT_JSON),
]

# Configurations the agent accepts, written with the documented key names: all must validate.
ACCEPTED = [
    ("the base", with_()),
    ("no capabilities, not a simulator",
     with_(identity_capabilities=[], identity_isSimulator=False)),
    ("pre-release and build", with_(identity_protocolVersion="1.0.0-rc.1+build.5")),
    ("protocolVersion 1.12.0", with_(identity_protocolVersion="1.12.0")),
    ("empty, blank and repeated capabilities",
     with_(identity_capabilities=["", " ", "a", "a"])),
    ("texts with blanks around them",
     with_(identity_robotId=" r1 ", identity_displayName="\tRover\u3000", identity_model="m ")),
    ("ports at both ends", with_(identity_rosbridgePort=65535, rosbridgePort=1)),
    ("unknown keys at both levels", text(lambda t: t.replace(
        '"identity": {', '"identity": {"serial": "x-1", ', 1)[:-1] + ', "comment": "spare"}')),
    ("a snapshot path that does not exist yet", with_(healthSnapshotPath="/run/none/h.json")),
    ("the snapshot writer's diagnostics member", with_(diagnostics={
        "topic": "/diagnostics_agg", "type": "diagnostic_msgs/msg/DiagnosticArray",
        "components": [{"component": "controller", "match": "^/Robot/Drives"}],
        "others": "ignore", "warn": "offline", "staleAfterSeconds": 10,
        "writeIntervalSeconds": 2})),
]

# Configurations the agent accepts that the schema refuses on purpose: it asks for the documented
# spelling, which is the one the agent writes, rather than every spelling the loader forgives.
STRICTER = [
    ("listenAddress spelt LISTENADDRESS", text(lambda t: t.replace(
        '"listenAddress"', '"LISTENADDRESS"'))),
    ("a capability null (read as the empty text)", with_(identity_capabilities=["a", None])),
    ("a diagnostics member that only the snapshot writer reads and refuses",
     with_(diagnostics={"warn": "sometimes", "writeIntervalSeconds": 60})),
    ("identity given twice, the second merged into the first",
     text(lambda t: t.replace('"listenAddress"',
                              '"identity": {"robotId": "r2"}, "listenAddress"', 1))),
]


def run_agent(binary, work, document, port):
    """Starts the agent on the document; returns ("refused", output) for exit status 2 before
    serving, ("served", output) when it listened and stopped cleanly on SIGTERM, or another
    outcome as a text."""
    path = pathlib.Path(work) / "velmora.json"
    path.write_text(document, encoding="utf-8")
    process = contract.start_agent(binary, path)
    try:
        if contract.wait_accepting(port, process, TIMEOUT):
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=TIMEOUT)
            if process.returncode == 0:
                return "served", out.decode()
            return f"served, then exit status {process.returncode}", out.decode() + err.decode()
        out, err = process.communicate(timeout=TIMEOUT)
        if process.returncode == 2 and b"failed to load velmora configuration" in out:
            return "refused", out.decode()
        return f"exit status {process.returncode}", out.decode() + err.decode()
    except subprocess.TimeoutExpired:
        return "no exit in time", ""
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def main():
    binary = sys.argv[1]
    failures = contract.Failures()
    validator = contract.Contract().schema_validator("config")

    def verdict(document):
        try:
            instance = json.loads(document)
        except ValueError:
            return "unparsable"
        return "valid" if validator.is_valid(instance) else "refused"

    def render(make, port):
        base = copy.deepcopy(BASE)
        base["httpPort"] = port
        return make(base)

    with tempfile.TemporaryDirectory() as work:
        for name, make, loader_only in REFUSED:
            port = contract.free_port()
            document = render(make, port)
            outcome, output = run_agent(binary, work, document, port)
            if outcome != "refused":
                failures.add(f"refused {name!r}", f"the agent: {outcome} {output.strip()[:300]}")
            schema = verdict(document)
            if loader_only is None and schema != "refused":
                failures.add(f"refused {name!r}", f"the schema: {schema}")
            if loader_only == NOT_JSON and schema != "unparsable":
                failures.add(f"refused {name!r}", f"parsed: {schema}")
            if loader_only not in (None, NOT_JSON) and schema != "valid":
                failures.add(f"refused {name!r}", f"the schema refuses it too ({schema}); "
                             "move the row among those the schema refuses")
        def serve(make):
            # A port picked free can be taken by another process before the agent binds it
            # (exit status 1); another port is tried then.
            for _ in range(3):
                port = contract.free_port()
                document = render(make, port)
                outcome, output = run_agent(binary, work, document, port)
                if outcome != "exit status 1":
                    break
            return document, outcome, output

        for name, make in ACCEPTED:
            document, outcome, output = serve(make)
            if outcome != "served":
                failures.add(f"accepted {name!r}", f"the agent: {outcome} {output.strip()[:300]}")
            if verdict(document) != "valid":
                failures.add(f"accepted {name!r}",
                             f"the schema: {contract.errors_of(validator, json.loads(document))}")
        for name, make in STRICTER:
            document, outcome, output = serve(make)
            if outcome != "served":
                failures.add(f"stricter {name!r}", f"the agent: {outcome} {output.strip()[:300]}")
            if verdict(document) != "refused":
                failures.add(f"stricter {name!r}", "the schema accepts it")

    print(f"{len(REFUSED)} refused, {len(ACCEPTED)} accepted, {len(STRICTER)} stricter rows run")
    failures.exit()


if __name__ == "__main__":
    sys.exit(main())

"""Checks the contract documents on their own: every schema a valid 2020-12 schema, the OpenAPI
document well formed with every reference resolvable, every example true to its schema, and the
files the project ships or writes (the example configuration, the example run's snapshot) valid."""

import json
import pathlib
import re
import subprocess
import sys
import tempfile

import jsonschema
import yaml

import contract

REPO = contract.DOCS.parent


def walk_refs(node, where=""):
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str):
            yield where, ref
        for key, value in node.items():
            yield from walk_refs(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from walk_refs(value, f"{where}/{i}")


def check_refs(c, failures, name, uri, document):
    resolver = c.resolver(uri, document)
    for where, ref in walk_refs(document):
        try:
            resolver.resolve(ref)
        except jsonschema.RefResolutionError as e:
            failures.add(f"{name}{where}", f"$ref {ref!r} does not resolve: {e}")


def openapi_schema_objects(c):
    """Every Schema Object of the OpenAPI document with the place where it sits, and the examples
    given for it."""
    doc = c.openapi
    for name, schema in doc["components"]["schemas"].items():
        yield f"components/schemas/{name}", schema, []
    responses = [(f"components/responses/{name}", response)
                 for name, response in doc["components"]["responses"].items()]
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if isinstance(op, dict) and "responses" in op:
                responses += [(f"paths/{path}/{method}/{s}", r) for s, r in op["responses"].items()]
    for name, header in doc["components"]["headers"].items():
        examples = [header["example"]] if "example" in header else []
        yield f"components/headers/{name}", header["schema"], examples
    for where, response in responses:
        if "$ref" in response:
            continue
        for name, header in (response.get("headers") or {}).items():
            if "schema" in header:
                yield f"{where}/headers/{name}", header["schema"], [header.get("example")]
        for media_type, media in (response.get("content") or {}).items():
            examples = [media["example"]] if "example" in media else []
            examples += [e["value"] for e in (media.get("examples") or {}).values()]
            if "schema" in media:
                yield f"{where}/content/{media_type}", media["schema"], examples


def example_run_snapshot():
    """The snapshot as scripts/run-example.sh writes it: its own write_snapshot function, run by
    bash, so that a change there is checked here."""
    script = (REPO / "scripts" / "run-example.sh").read_text(encoding="utf-8")
    found = re.search(r"^write_snapshot\(\) \{\n.*?^\}\n", script, re.M | re.S)
    if found is None:
        raise SystemExit("scripts/run-example.sh no longer defines write_snapshot")
    with tempfile.TemporaryDirectory() as work:
        snapshot = pathlib.Path(work) / "health.json"
        subprocess.run(["bash", "-c", f"set -euo pipefail\n{found.group(0)}write_snapshot"],
                       check=True, env={"PATH": "/usr/bin:/bin", "snapshot": str(snapshot)})
        return snapshot.read_text(encoding="utf-8")


# Snapshot files as the robot's process might write them: whether the schema takes each.
SNAPSHOTS = [
    ("the documented form", {"schemaVersion": 1, "components": {"controller": "ready",
                                                                "lidar": "offline"},
                             "observedAt": "2026-12-16T07:45:12.5Z"}, True),
    ("empty components", {"schemaVersion": 1, "components": {},
                          "observedAt": "2026-12-16T07:45:12Z"}, True),
    ("offset +02:00", {"schemaVersion": 1, "components": {"controller": "unknown"},
                       "observedAt": "2026-12-16T09:45:12.123456789+02:00"}, True),
    ("components missing", {"schemaVersion": 1, "observedAt": "2026-12-16T07:45:12Z"}, False),
    ("components null", {"schemaVersion": 1, "components": None,
                         "observedAt": "2026-12-16T07:45:12Z"}, False),
    ("schemaVersion 2", {"schemaVersion": 2, "components": {},
                         "observedAt": "2026-12-16T07:45:12Z"}, False),
    ("state in other letter case", {"schemaVersion": 1, "components": {"controller": "Ready"},
                                    "observedAt": "2026-12-16T07:45:12Z"}, False),
    ("state a number", {"schemaVersion": 1, "components": {"controller": 1},
                        "observedAt": "2026-12-16T07:45:12Z"}, False),
    ("no zone designator", {"schemaVersion": 1, "components": {},
                            "observedAt": "2026-12-16T07:45:12"}, False),
    ("lower-case t", {"schemaVersion": 1, "components": {},
                      "observedAt": "2026-12-16t07:45:12Z"}, False),
    ("trailing line feed", {"schemaVersion": 1, "components": {},
                            "observedAt": "2026-12-16T07:45:12Z\n"}, False),
    ("the zero instant", {"schemaVersion": 1, "components": {},
                          "observedAt": "0001-01-01T00:00:00Z"}, False),
    ("observedAt missing", {"schemaVersion": 1, "components": {}}, False),
]


def main():
    failures = contract.Failures()
    c = contract.Contract()

    for name in contract.SCHEMA_NAMES:
        try:
            contract.Validator.check_schema(c.schemas[name])
        except jsonschema.SchemaError as e:
            failures.add(f"{name}.schema.json", f"not a valid 2020-12 schema: {e.message}")
            continue
        if c.schemas[name].get("$schema") != "https://json-schema.org/draft/2020-12/schema":
            failures.add(f"{name}.schema.json", "does not declare the 2020-12 dialect")
        check_refs(c, failures, f"{name}.schema.json", c.schema_uris[name], c.schemas[name])
        validator = c.schema_validator(name)
        for i, example in enumerate(c.schemas[name].get("examples", [])):
            for e in contract.errors_of(validator, example):
                failures.add(f"{name}.schema.json examples/{i}", e)

    with open(pathlib.Path(__file__).with_name("openapi-structure.schema.json"),
              encoding="utf-8") as f:
        structure = json.load(f)
    for e in contract.errors_of(contract.Validator(structure), c.openapi):
        failures.add("openapi.yaml", f"structure: {e}")
    check_refs(c, failures, "openapi.yaml", c.openapi_uri, c.openapi)
    operation_ids = [op["operationId"] for item in c.openapi["paths"].values()
                     for op in item.values() if isinstance(op, dict) and "operationId" in op]
    if len(operation_ids) != len(set(operation_ids)):
        failures.add("openapi.yaml", f"operationId given twice among {operation_ids}")
    for where, schema, examples in openapi_schema_objects(c):
        try:
            contract.Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            failures.add(f"openapi.yaml {where}", f"not a valid schema: {e.message}")
            continue
        validator = c.openapi_validator(schema)
        for example in examples:
            for e in contract.errors_of(validator, example):
                failures.add(f"openapi.yaml {where} example", e)

    config = c.schema_validator("config")
    with open(REPO / "examples" / "velmora.json", encoding="utf-8") as f:
        for e in contract.errors_of(config, json.load(f)):
            failures.add("examples/velmora.json", e)

    snapshot = c.schema_validator("snapshot")
    text = example_run_snapshot()
    for e in contract.errors_of(snapshot, json.loads(text)):
        failures.add(f"snapshot of the example run {text.strip()}", e)
    for name, document, valid in SNAPSHOTS:
        if snapshot.is_valid(document) != valid:
            failures.add(f"snapshot {name!r}", "accepted" if not valid else
                         f"refused: {contract.errors_of(snapshot, document)}")

    failures.exit()


if __name__ == "__main__":
    sys.exit(main())

"""Loads the published contract (OpenAPI document and JSON Schemas) and checks data and live HTTP
answers against it with the Debian-packaged jsonschema; shared by the checks in this folder."""

import json
import os
import pathlib
import socket
import subprocess
import time
import urllib.parse

import jsonschema
import yaml

try:
    # jsonschema 4.18 and later (Debian 13) resolve some references (those that
    # unevaluatedProperties follows) through the referencing library alone.
    import referencing
    import referencing.exceptions
    import referencing.jsonschema
except ImportError:  # Debian 12's jsonschema 4.10 has only its RefResolver
    referencing = None

DOCS = pathlib.Path(__file__).resolve().parent.parent
OPENAPI_PATH = DOCS / "openapi.yaml"
SCHEMA_DIR = DOCS / "schemas"
SCHEMA_NAMES = ("config", "snapshot", "identity", "health")
Validator = jsonschema.Draft202012Validator


class Failures:
    """Collects failed checks so that one run reports all of them."""

    def __init__(self):
        self.items = []

    def add(self, where, message):
        self.items.append(f"{where}: {message}")

    def exit(self):
        for item in self.items:
            print("FAIL", item)
        if self.items:
            print(f"{len(self.items)} failed check(s)")
            raise SystemExit(1)
        print("all checks passed")


def _refuse_fetch(uri):
    raise jsonschema.RefResolutionError(f"{uri} is not one of the contract's documents")


def _refuse_retrieve(uri):
    raise referencing.exceptions.NoSuchResource(ref=uri)


class Contract:
    """The documents, keyed by their file URIs so that relative references resolve among them
    and nothing is ever fetched."""

    def __init__(self):
        self.openapi_uri = OPENAPI_PATH.as_uri()
        with open(OPENAPI_PATH, encoding="utf-8") as f:
            self.openapi = yaml.safe_load(f)
        self.schema_uris = {}
        self.schemas = {}
        for name in SCHEMA_NAMES:
            path = SCHEMA_DIR / f"{name}.schema.json"
            with open(path, encoding="utf-8") as f:
                self.schemas[name] = json.load(f)
            self.schema_uris[name] = path.as_uri()
        self.store = {self.openapi_uri: self.openapi}
        for name in SCHEMA_NAMES:
            self.store[self.schema_uris[name]] = self.schemas[name]
        self.registry = None
        if referencing:
            draft = referencing.jsonschema.DRAFT202012
            self.registry = referencing.Registry(retrieve=_refuse_retrieve).with_resources(
                (uri, draft.create_resource(doc)) for uri, doc in self.store.items())

    def resolver(self, base_uri, referrer):
        handlers = {scheme: _refuse_fetch for scheme in ("file", "http", "https")}
        return jsonschema.RefResolver(base_uri, referrer, store=dict(self.store), handlers=handlers)

    def validator(self, schema, base_uri, referrer):
        """A validator for schema, which sits in referrer (found at base_uri)."""
        both = {}
        if self.registry is not None:
            # The same documents and base for the lookups that bypass the RefResolver.
            both = {"registry": self.registry, "_resolver": self.registry.resolver(base_uri)}
        return Validator(schema, resolver=self.resolver(base_uri, referrer),
                         format_checker=jsonschema.FormatChecker(), **both)

    def schema_validator(self, name):
        return self.validator(self.schemas[name], self.schema_uris[name], self.schemas[name])

    def openapi_validator(self, schema):
        """A validator for a Schema Object found in the OpenAPI document."""
        return self.validator(schema, self.openapi_uri, self.openapi)

    def deref(self, node):
        """Follows a Reference Object inside the OpenAPI document to what it names."""
        seen = 0
        while isinstance(node, dict) and "$ref" in node and seen < 10:
            _, node = self.resolver(self.openapi_uri, self.openapi).resolve(node["$ref"])
            seen += 1
        return node


def errors_of(validator, instance):
    """What is wrong with instance, as texts; a schema that cannot be applied (a reference that
    does not resolve, an unknown type) is reported the same way rather than raised."""
    try:
        return [f"{'/'.join(map(str, e.absolute_path)) or '(root)'}: {e.message}"
                for e in validator.iter_errors(instance)]
    except (jsonschema.RefResolutionError, jsonschema.exceptions.UnknownType) as e:
        return [f"the schema cannot be applied: {str(e).splitlines()[0]}"]


# Catch-all answers: requests that no operation of the document names (another path, a method
# outside OpenAPI's list) are described by these shared responses, one per status.
CATCH_ALL = {307: "Redirect", 404: "NotFound", 405: "MethodNotAllowed", 413: "PayloadTooLarge"}


def check_answer(documents, method, target, status, headers, body):
    """Returns what is wrong with one live answer according to the OpenAPI document.

    headers is a list of (name, value) pairs as received; body the bytes received."""
    problems = []
    path = urllib.parse.unquote(urllib.parse.urlsplit(target).path)
    item = documents.openapi["paths"].get(path)
    operation = None
    if item is not None and method.isupper() and method.lower() in item:
        operation = item[method.lower()]
    if operation is not None:
        response = operation["responses"].get(str(status))
        if response is None:
            return [f"status {status} is not among the operation's responses"]
    else:
        name = CATCH_ALL.get(status)
        if name is None:
            return [f"status {status} of a request no operation names is not documented"]
        response = documents.openapi["components"]["responses"][name]
    response = documents.deref(response)

    received = {}
    for name, value in headers:
        received.setdefault(name.lower(), []).append(value)
    for name, header in (response.get("headers") or {}).items():
        header = documents.deref(header)
        values = received.get(name.lower())
        if values is None:
            if header.get("required"):
                problems.append(f"required header {name} is missing")
            continue
        if len(values) > 1:
            problems.append(f"header {name} is sent {len(values)} times")
        for e in errors_of(documents.openapi_validator(header["schema"]), values[0]):
            problems.append(f"header {name} {values[0]!r}: {e}")

    content = response.get("content")
    content_type = received.get("content-type", [None])[0]
    if not content:
        if content_type is not None:
            problems.append(f"Content-Type {content_type!r} where no content is documented")
        if body:
            problems.append(f"body {body[:60]!r} on an answer documented without content")
        return problems
    if content_type not in content:
        problems.append(f"Content-Type {content_type!r} is none of {sorted(content)}")
        return problems
    if method == "HEAD":
        if body:
            problems.append("HEAD answer with a body")
        return problems
    media = content[content_type]
    if "schema" not in media:
        return problems
    text = body.decode("utf-8")
    if content_type.startswith("application/json"):
        try:
            instance = json.loads(text)
        except ValueError as e:
            return problems + [f"body is not JSON: {e}"]
    else:
        instance = text
    for e in errors_of(documents.openapi_validator(media["schema"]), instance):
        problems.append(f"body {e}")
    return problems


def free_port():
    """A loopback port that was free a moment ago: the kernel picks it for a socket bound to 0."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_atomically(path, text):
    tmp = f"{path}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def wait_accepting(port, process, limit=20.0):
    """Waits until the port accepts a connection; False if the process ended or time ran out."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def start_agent(binary, config_path):
    # A cross-built agent runs through the build's emulator (qemu-user).
    emulator = os.environ.get("CROSSCOMPILING_EMULATOR")
    command = ([emulator] if emulator else []) + [binary, "-config", str(config_path)]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def start_serving(binary, config, config_path, limit):
    """Starts the agent on a free loopback port (config's httpPort is set) and waits until it
    accepts; returns the process and the port, or ends the script when it never serves."""
    # A port picked free can be taken by another process before the agent binds it; the agent
    # then ends with status 1 and another port is tried.
    for _ in range(3):
        port = config["httpPort"] = free_port()
        pathlib.Path(config_path).write_text(json.dumps(config), encoding="utf-8")
        agent = start_agent(binary, config_path)
        if wait_accepting(port, agent, limit):
            return agent, port
        if agent.poll() != 1:
            break
    output = agent.communicate() if agent.poll() is not None else "still running"
    if agent.poll() is None:
        agent.kill()
        agent.wait()
    raise SystemExit(f"the agent did not start serving: {output}")

#!/usr/bin/env python3
"""The checks of scripts/test-systemd.sh, run inside the booted system by velmora-check.service,
as root, from the second disk (the argument): it holds velmora.deb and the rosbridge stand-in,
and takes results.txt, one line a check ("ok - ..." or "not ok - ..."), "# " lines for notes.

The first boot installs the package and drives both services through what their units promise;
the second boot, after the power-off, checks that both came up by themselves and searches the
journal of both boots. Every wait is bounded; a check that fails says why and the next one runs.
"""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

DISK = sys.argv[1] if len(sys.argv) > 1 else "/srv/check"
RESULTS = os.path.join(DISK, "results.txt")
BOOTED = "/var/lib/velmora-check/first-boot-done"
CONFIG = "/etc/quorvane/velmora.json"
EXAMPLE = "/usr/share/doc/velmora/examples/velmora.json"
LEVELS = "/run/rosbridge-standin-levels.json"
AGENT = "velmora.service"
WRITER = "velmora-diagnostics.service"
UNITS = (AGENT, WRITER)
PORT = 8080
STANDIN = "rosbridge-standin"


class Failed(Exception):
    pass


def report(line):
    print(line, flush=True)
    with open(RESULTS, "a") as f:
        f.write(line + "\n")
        f.flush()
        os.fsync(f.fileno())


def check(name, body, *args):
    try:
        detail = body(*args)
        report("ok - %s%s" % (name, " (%s)" % detail if detail else ""))
    except Exception as e:  # a check that breaks is a failed check, never the end of the run
        report("not ok - %s: %s" % (name, e))


def expect(condition, why):
    if not condition:
        raise Failed(why)


def run(*args, limit=60, ok=True):
    done = subprocess.run(args, capture_output=True, text=True, timeout=limit)
    if ok and done.returncode != 0:
        raise Failed("%s exited with %d: %s" % (" ".join(args), done.returncode,
                                                (done.stderr or done.stdout).strip()[-300:]))
    return done


def show(unit, *props):
    out = run("systemctl", "show", "-p", ",".join(props), unit).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def wait_for(what, probe, limit, step=0.2):
    """Polls probe until it returns something true; that, or Failed after limit seconds."""
    deadline = time.monotonic() + limit
    last = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # the thing waited for may not be there yet
            last = e
        if time.monotonic() >= deadline:
            raise Failed("%s: not within %g s%s" % (what, limit, " (last: %s)" % last if last else ""))
        time.sleep(step)


def now_us():
    return int(time.time() * 1e6)


def journal(*matches, since_us=0, all_boots=False):
    args = ["journalctl", "--no-pager", "-o", "json"] + ([] if all_boots else ["-b"])
    out = run(*args, *matches, limit=120).stdout
    entries = []
    for line in out.splitlines():
        entry = json.loads(line)
        if int(entry.get("__REALTIME_TIMESTAMP", 0)) >= since_us:
            entries.append(entry)
    return entries


def text(entry):
    message = entry.get("MESSAGE", "")
    if isinstance(message, list):  # journalctl writes non-UTF-8 messages as byte arrays
        message = bytes(message).decode("utf-8", "replace")
    return message or ""


def program_lines(unit, since_us=0, all_boots=False):
    """The lines that the unit's own processes wrote (not those of systemd about it)."""
    return [text(e) for e in journal("_SYSTEMD_UNIT=" + unit, since_us=since_us,
                                     all_boots=all_boots)]


def manager_lines(unit, since_us=0):
    return [(int(e["__REALTIME_TIMESTAMP"]), text(e))
            for e in journal("UNIT=" + unit, "_PID=1", since_us=since_us)]


def logged(unit, msg, since_us, level=None):
    for line in program_lines(unit, since_us):
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("msg") == msg and (level is None or record.get("level") == level):
            return True
    return False


def get(path, limit=3):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=limit)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def health():
    status, body = get("/api/v1/health")
    expect(status == 200, "health answered %d" % status)
    return json.loads(body)


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def set_levels(lidar):
    write_json(LEVELS, {"motor_driver: Motors": 0, "front_lidar": lidar})


def start_standin():
    run("systemd-run", "--unit=" + STANDIN, "--collect", "-p", "Restart=no", "python3",
        os.path.join(DISK, "rosbridge_standin.py"), "9090", LEVELS)


def wait_state(unit, states, limit, *props):
    """The unit's properties once its ActiveState is one of states."""
    def probe():
        s = show(unit, "ActiveState", *props)
        return s if s["ActiveState"] in states else None
    return wait_for("%s %s" % (unit, " or ".join(states)), probe, limit)


def main_pid(unit):
    return int(show(unit, "MainPID")["MainPID"])


def seconds(value):
    """A systemd time span as `systemctl show` writes it ("10s", "1min 30s", "500ms")."""
    total = 0.0
    units = {"ms": 0.001, "s": 1, "min": 60, "h": 3600}
    for number, unit in re.findall(r"([0-9.]+)(ms|s|min|h)", value):
        total += float(number) * units[unit]
    return total


def components_are(want):
    def probe():
        h = health()
        got = {k: h["components"].get(k) for k in want}
        return h if got == want else None
    return probe


# ---- first boot ----

def installed_without_configuration():
    started = time.monotonic()
    run("dpkg", "-i", os.path.join(DISK, "velmora.deb"), limit=300)
    took = time.monotonic() - started
    for unit in UNITS:
        enabled = run("systemctl", "is-enabled", unit, ok=False).stdout.strip()
        expect(enabled == "enabled", "%s is %s, not enabled" % (unit, enabled))
        s = show(unit, "ConditionResult", "ConditionTimestamp", "ActiveState", "NRestarts")
        expect(s["ConditionTimestamp"] != "", "%s: no start was tried" % unit)
        expect(s["ConditionResult"] == "no", "%s: condition result %s" % (unit, s["ConditionResult"]))
        expect(s["ActiveState"] == "inactive", "%s is %s" % (unit, s["ActiveState"]))
        skipped = [m for _, m in manager_lines(unit) if "unmet condition" in m]
        expect(skipped, "%s: no line of a start skipped by its condition" % unit)
    failed = run("systemctl", "list-units", "--failed", "--all", "--plain", "--no-legend").stdout
    expect(failed.strip() == "", "failed units: %s" % failed.strip())
    return "dpkg -i took %.1f s" % took


def configured_and_started():
    set_levels(0)
    start_standin()
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    with open(EXAMPLE) as f:
        example = f.read()
    with open(CONFIG, "w") as f:
        f.write(example)
    started = time.monotonic()
    run("systemctl", "start", WRITER, AGENT, limit=90)
    took = time.monotonic() - started
    notes = []
    for unit in UNITS:
        s = show(unit, "Type", "ActiveState", "SubState", "StatusText", "WatchdogUSec", "NRestarts")
        expect(s["Type"] == "notify", "%s: type %s" % (unit, s["Type"]))
        expect((s["ActiveState"], s["SubState"]) == ("active", "running"),
               "%s is %s/%s" % (unit, s["ActiveState"], s["SubState"]))
        # The status text comes with READY=1 only: a manager that saw it had the readiness.
        expect(s["StatusText"] != "", "%s sent no status with its readiness" % unit)
        expect(seconds(s["WatchdogUSec"]) > 0, "%s: no watchdog" % unit)
        notes.append("%s: %s" % (unit.split(".")[0], s["StatusText"]))
    return "started in %.1f s; %s" % (took, "; ".join(notes))


def runtime_directory():
    owner = run("stat", "-c", "%U %a", "/run/velmora").stdout.split()
    expect(owner == ["_velmora", "755"], "/run/velmora is %s" % " ".join(owner))
    path = "/run/velmora/health.json"

    def observed():
        with open(path) as f:
            return json.load(f)["observedAt"]
    first = wait_for("the snapshot file", observed, 10)
    wait_for("a rewritten snapshot", lambda: observed() != first, 10)
    return "owned by _velmora, mode 755, %s rewritten" % path


def routes_answer():
    with open(CONFIG) as f:
        robot = json.load(f)["identity"]["robotId"]
    status, body = get("/api/v1/identity")
    expect(status == 200, "identity answered %d" % status)
    expect(json.loads(body)["robotId"] == robot, "identity: %s" % body[:200])
    h = health()
    expect(h["status"] in ("ready", "degraded"), "health: %s" % h)
    status, _ = get("/healthz")
    expect(status == 200, "healthz answered %d" % status)
    return "identity, health, healthz"


def all_ready(what, limit):
    """Waits until every component and the robot read "ready"; gives the seconds it took."""
    started = time.monotonic()
    want = {"controller": "ready", "lidar": "ready", "rosbridge": "ready"}
    h = wait_for(what, components_are(want), limit)
    expect(h["status"] == "ready", "status %s" % h["status"])
    return time.monotonic() - started


def levels_arrive():
    return "ready in %.1f s" % all_ready("the stand-in's levels in the health", 20)


def level_change():
    set_levels(2)
    started = time.monotonic()
    want = {"controller": "ready", "lidar": "offline", "rosbridge": "ready"}
    wait_for("lidar offline", components_are(want), 10)
    return "lidar offline in %.1f s" % (time.monotonic() - started)


def standin_stopped():
    with open(CONFIG) as f:
        stale = json.load(f).get("diagnostics", {}).get("staleAfterSeconds", 5)
    run("systemctl", "stop", STANDIN + ".service")
    started = time.monotonic()
    want = {"controller": "unknown", "lidar": "unknown", "rosbridge": "offline"}
    wait_for("unknown components", components_are(want), stale + 10)
    took = time.monotonic() - started
    # The last message came at most a second before the stop, so "unknown" cannot come sooner.
    expect(took >= stale - 1.5, "unknown after %.1f s, before staleAfterSeconds %d" % (took, stale))
    return "unknown %.1f s after the stop, staleAfterSeconds %d" % (took, stale)


def standin_back():
    set_levels(0)
    start_standin()
    return "ready %.1f s after the start" % all_ready("ready again", 30)


def writer_restart():
    agent = main_pid(AGENT)
    writer = main_pid(WRITER)
    run("systemctl", "restart", WRITER, limit=60)
    expect(os.path.exists("/run/velmora/health.json"), "the snapshot went with the restart")
    expect(main_pid(WRITER) not in (0, writer), "the writer was not started again")
    s = show(AGENT, "ActiveState", "MainPID", "NRestarts")
    expect(s["ActiveState"] == "active" and int(s["MainPID"]) == agent and s["NRestarts"] == "0",
           "the agent: %s" % s)
    started = time.monotonic()
    want = {"controller": "ready", "lidar": "ready", "rosbridge": "ready"}
    wait_for("ready after the restart", components_are(want), 30)
    return "agent kept pid %d; ready %.1f s after" % (agent, time.monotonic() - started)


def watchdog(unit):
    s = show(unit, "MainPID", "NRestarts", "WatchdogUSec")
    pid, restarts = int(s["MainPID"]), int(s["NRestarts"])
    expect(pid > 0, "%s has no main process" % unit)
    since = now_us()
    started = time.monotonic()
    os.kill(pid, signal.SIGSTOP)
    limit = seconds(s["WatchdogUSec"]) * 2 + 30

    def restarted():
        t = show(unit, "MainPID", "ActiveState", "NRestarts")
        return t if t["ActiveState"] == "active" and int(t["MainPID"]) not in (0, pid) else None
    t = wait_for("%s running again" % unit, restarted, limit)
    took = time.monotonic() - started
    expect(int(t["NRestarts"]) == restarts + 1, "restarts %s, was %d" % (t["NRestarts"], restarts))
    timeouts = [m for _, m in manager_lines(unit, since) if "Watchdog timeout" in m]
    expect(timeouts, "no watchdog timeout in the journal")
    return "running again after %.1f s: %s" % (took, timeouts[0])


def stopped_cleanly(unit, done_msg):
    limit = seconds(show(unit, "TimeoutStopUSec")["TimeoutStopUSec"])
    idle = None
    if unit == AGENT:
        # A kept-alive connection that sends nothing more must not hold the stop up.
        idle = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = idle.recv(4096)
            expect(piece, "the kept-alive connection closed before its answer")
            answer += piece
        expect(answer.startswith(b"HTTP/1.1 200"), "healthz: %r" % answer[:40])
    since = now_us()
    started = time.monotonic()
    run("systemctl", "stop", unit, limit=limit + 30)
    took = time.monotonic() - started
    s = show(unit, "ExecMainStatus", "ExecMainCode", "Result", "ActiveState")
    expect(s["ExecMainCode"] == "1" and s["ExecMainStatus"] == "0",
           "ended with code %s status %s" % (s["ExecMainCode"], s["ExecMainStatus"]))
    expect(s["Result"] == "success" and s["ActiveState"] == "inactive", "result %s" % s)
    expect(took < limit, "the stop took %.1f s, the limit is %g s" % (took, limit))
    expect(logged(unit, done_msg, since), "no %r line" % done_msg)
    if idle is not None:
        idle.settimeout(5)
        try:
            rest = idle.recv(4096)
        except OSError:
            rest = b""
        idle.close()
        expect(rest == b"", "the idle connection got %r" % rest[:40])
    return "status 0 in %.1f s (limit %g s)%s" % (took, limit,
                                                  ", with an idle kept-alive client" if idle else "")


def bad_configuration():
    with open(CONFIG) as f:
        good = f.read()
    try:
        with open(CONFIG, "w") as f:
            f.write('{"identity": {"robotId": ')
        since = now_us()
        run("systemctl", "start", WRITER, AGENT, ok=False, limit=60)
        rest = max(seconds(show(u, "RestartUSec")["RestartUSec"]) for u in UNITS)
        # A unit that will be restarted waits in "activating" (auto-restart) instead of "failed".
        def ended(unit):
            sub = show(unit, "SubState")["SubState"]
            return sub if sub in ("failed", "auto-restart") else None
        for u in UNITS:
            sub = wait_for("%s ended" % u, lambda: ended(u), 30)
            expect(sub == "failed", "%s is to be restarted (%s)" % (u, sub))
        # Proving that no restart comes takes waiting past the restart delay.
        deadline = time.monotonic() + rest + 3
        notes = []
        while time.monotonic() < deadline:
            for u in UNITS:
                s = show(u, "ActiveState", "NRestarts")
                expect(s["ActiveState"] == "failed" and s["NRestarts"] == "0",
                       "%s restarted: %s" % (u, s))
            time.sleep(0.5)
        for u in UNITS:
            s = show(u, "ExecMainStatus", "Result", "NRestarts")
            expect(s["ExecMainStatus"] == "2", "%s exited with %s" % (u, s["ExecMainStatus"]))
            expect(logged(u, "failed to load velmora configuration", since, "ERROR"),
                   "%s: no ERROR line in the journal" % u)
            notes.append("%s %s" % (u.split(".")[0], s["Result"]))
        return "status 2, ERROR logged, still failed %g s later: %s" % (rest + 3, ", ".join(notes))
    finally:
        with open(CONFIG, "w") as f:
            f.write(good)
        run("systemctl", "reset-failed", *UNITS, ok=False)


def port_taken():
    holder = "port-holder"
    run("systemd-run", "--unit=" + holder, "--collect", "python3", "-c",
        "import socket,time\n"
        "s=socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1',%d))\n"
        "s.listen()\n"
        "time.sleep(600)\n" % PORT)
    try:
        wait_for("the port holder", lambda: socket.create_connection(("127.0.0.1", PORT), 1), 20)
        since = now_us()
        run("systemctl", "start", "--no-block", AGENT)
        failing = re.compile(r"Main process exited, code=exited, status=1/")

        def restarts():
            lines = manager_lines(AGENT, since)
            exits = [t for t, m in lines if failing.search(m)]
            scheduled = [t for t, m in lines if "Scheduled restart job" in m]
            return (exits, scheduled) if len(exits) >= 2 and len(scheduled) >= 2 else None
        exits, scheduled = wait_for("two exits with status 1, each restarted", restarts, 45,
                                    step=0.5)
        # The delay that the unit sets runs from an exit to the restart it schedules; the time
        # the agent takes to start again under emulation is not the unit's.
        delays = [(min(t for t in scheduled if t >= e) - e) / 1e6 for e in exits
                  if any(t >= e for t in scheduled)]
        expect(all(4.5 <= d <= 8 for d in delays), "restarts %s s after the exits" % delays)
        expect(logged(AGENT, "velmora stopped unexpectedly", since, "ERROR"),
               "no ERROR line about the listener")
    finally:
        run("systemctl", "stop", holder + ".service", ok=False)
    freed = time.monotonic()
    wait_for("serving once the port is free",
             lambda: show(AGENT, "ActiveState")["ActiveState"] == "active" and
             get("/healthz")[0] == 200, 20)
    return "exits with status 1, restarted %s s later; serving %.1f s after the port was freed" % (
        ", ".join("%.1f" % d for d in delays), time.monotonic() - freed)


def ready_for_reboot():
    run("systemctl", "start", WRITER, AGENT, limit=60)
    for unit in UNITS:
        state = show(unit, "ActiveState")["ActiveState"]
        expect(state == "active", "%s is %s" % (unit, state))


def first_boot():
    check("installed without a configuration: both units enabled, both starts skipped by their "
          "condition, no unit failed", installed_without_configuration)
    check("with the example configuration both services active under Type=notify, READY sent, "
          "watchdog on", configured_and_started)
    check("velmora-diagnostics.service made /run/velmora and keeps the snapshot there fresh",
          runtime_directory)
    check("the routes answer", routes_answer)
    check("the stand-in's levels appear in the agent's health", levels_arrive)
    check("a change of level follows", level_change)
    check("the stand-in stopped: components unknown after staleAfterSeconds", standin_stopped)
    check("the stand-in back: ready again", standin_back)
    check("a restart of the writer, which the agent survives", writer_restart)
    for unit in UNITS:
        check("SIGSTOP of %s: its watchdog ends it and systemd starts it again" % unit,
              watchdog, unit)
    check("the levels in the health again after both watchdog restarts", levels_arrive)
    check("systemctl stop of velmora.service: exit status 0 within the unit's limit",
          stopped_cleanly, AGENT, "velmora stopped")
    check("systemctl stop of velmora-diagnostics.service: exit status 0 within the unit's limit",
          stopped_cleanly, WRITER, "velmora-diagnostics stopped")
    check("a configuration that cannot be loaded: exit status 2, the ERROR line, not restarted",
          bad_configuration)
    check("the agent's port taken: exit status 1, retried every 5 s, running once it is free",
          port_taken)
    check("both services active before the reboot", ready_for_reboot)


# ---- second boot ----

def up_after_reboot():
    notes = []
    for unit in UNITS:
        s = wait_state(unit, ("active",), 90, "NRestarts", "ActiveEnterTimestampMonotonic")
        expect(s["NRestarts"] == "0", "%s restarted %s times" % (unit, s["NRestarts"]))
        notes.append("%s active %.1f s into the boot" % (
            unit.split(".")[0], int(s["ActiveEnterTimestampMonotonic"]) / 1e6))
    wait_for("healthz", lambda: get("/healthz")[0] == 200, 20)
    return "; ".join(notes)


def filter_properties(unit):
    props = []
    for line in run("systemctl", "cat", unit).stdout.splitlines():
        if re.match(r"SystemCall(Filter|Architectures|ErrorNumber)=", line):
            props += ["-p", line.strip()]
    expect(props, "%s has no system-call filter" % unit)
    return props


def seccomp_control(unit):
    # nice(1) calls setpriority(), which @resources holds and the filter therefore refuses.
    name = "seccomp-control-" + unit.split(".")[0]
    run("systemd-run", "--unit=" + name, "-p", "LimitCORE=0", *filter_properties(unit),
        "/usr/bin/nice", "-n", "1", "/bin/true")
    s = wait_state(name + ".service", ("failed", "inactive"), 30, "ExecMainCode", "ExecMainStatus")
    run("systemctl", "reset-failed", name + ".service", ok=False)
    # Code 2 is "killed by a signal"; 31 is SIGSYS.
    expect((s["ExecMainCode"], s["ExecMainStatus"]) == ("2", "31"),
           "the control program was not killed by the filter: %s" % s)
    return name + ".service"


SECCOMP_AUDIT = re.compile(r'(type=1326|SECCOMP).*?exe="([^"]+)".*?sig=31')
KILLED = re.compile(r"Main process exited, code=(killed|dumped), status=31/SYS")


def no_seccomp_kills():
    controls = {seccomp_control(u): u for u in UNITS}
    listed = run("journalctl", "--list-boots", "--no-pager").stdout.strip().splitlines()
    boots = len([line for line in listed if re.match(r"\s*-?[0-9]+ ", line)])
    expect(boots >= 2, "the journal holds %d boots" % boots)
    killed_units, killed_exes = [], []
    for entry in journal(all_boots=True):
        message = text(entry)
        if KILLED.search(message):
            killed_units.append(entry.get("UNIT", entry.get("_SYSTEMD_UNIT", "?")))
        audit = SECCOMP_AUDIT.search(message)
        if audit:
            killed_exes.append(audit.group(2))
    for control in controls:
        expect(control in killed_units,
               "the search did not see %s killed (units killed: %s)" % (control, killed_units))
    expect("/usr/bin/nice" in killed_exes,
           "no audit line of the control's kill (programs killed: %s)" % killed_exes)
    ours = [u for u in killed_units if u in UNITS]
    ours += [e for e in killed_exes if e in ("/usr/bin/velmora", "/usr/bin/velmora-diagnostics")]
    expect(not ours, "killed by the system-call filter: %s" % ", ".join(sorted(set(ours))))
    return "%d boots searched; the controls seen killed in %d unit lines and %d audit lines" % (
        boots, len([u for u in killed_units if u in controls]), killed_exes.count("/usr/bin/nice"))


def exposure(unit):
    out = run("systemd-analyze", "security", "--no-pager", unit, ok=False, limit=120).stdout
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)
    expect(found, "no exposure level: %s" % out[-200:])
    level = float(found.group(1))
    expect(level <= 1.5, "exposure %.1f" % level)
    return "exposure %.1f" % level


def json_lines(unit):
    lines = program_lines(unit, all_boots=True)
    expect(lines, "%s wrote nothing" % unit)
    bad = []
    for line in lines:
        try:
            record = json.loads(line)
            if not isinstance(record, dict) or not {"time", "level", "msg"} <= record.keys():
                bad.append(line)
        except ValueError:
            bad.append(line)
    expect(not bad, "%d of %d lines are no log records, e.g. %r" % (len(bad), len(lines),
                                                                  bad[:1]))
    return "%d lines over both boots" % len(lines)


def second_boot():
    check("after the reboot both services up by themselves", up_after_reboot)
    check("over both boots no seccomp kill of either program, a control under the same filter "
          "seen killed", no_seccomp_kills)
    for unit in UNITS:
        check("systemd-analyze security %s at most 1.5" % unit, exposure, unit)
    for unit in UNITS:
        check("every journal line of %s is a JSON object" % unit, json_lines, unit)


def main():
    with open("/proc/uptime") as f:
        up = float(f.read().split()[0])
    second = os.path.exists(BOOTED)
    n = 2 if second else 1
    started = time.monotonic()
    report("# boot %d: checks start %.1f s after the kernel" % (n, up))
    (second_boot if second else first_boot)()
    if not second:
        os.makedirs(os.path.dirname(BOOTED), exist_ok=True)
        open(BOOTED, "w").close()
        os.sync()
    report("# boot %d: checks took %.1f s" % (n, time.monotonic() - started))
    report("# boot %d finished" % n)


if __name__ == "__main__":
    main()

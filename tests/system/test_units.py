"""The package on a booted Debian 12: its units, their readiness and status lines, a pushed port's
restart, the firewall, the core services probe, log rotation, the journal and the units' exposure,
each checked with the system's own tools. The cases share one machine and run in file order."""
import gzip
import json
import re
import time

import pytest

import hubward_env as hw
from conftest import STATE, STUB_PORTS, UNITS, ostra_script
from container import STAGE_INSIDE

HUBWARD, STATUSWARD = UNITS
CLIENT = ["/usr/bin/python3", f"{STAGE_INSIDE}/agent_client.py"]
HEALTH_FILE = "/etc/opt/vorlin/dashboard/statusward_health.json"


def wait_for(what, check, timeout=30, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def status(m, unit):
    return m.show(unit, "ActiveState", "SubState", "StatusText", "MainPID", "NRestarts", "Result",
                  "ExecMainStatus", "ExecMainCode")


def listening(m, port):
    out = m.run(["cat", "/proc/net/tcp", "/proc/net/tcp6"]).stdout
    return any(f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port
               for f in (line.split() for line in out.splitlines()[1:] if line.strip()) if len(f) > 3)


def journal(m, unit, since=None, output="cat"):
    argv = ["journalctl", "--no-pager", "-o", output, "-u", unit]
    if since:
        argv += ["--since", since]
    return m.run(argv).stdout


def notifications(m, unit, since):
    """What the agent told the service manager, from the manager's debug lines."""
    text = journal(m, "init.scope", since)
    name = unit.removesuffix(".service")
    return re.findall(rf"{re.escape(name)}\.service: Got notification message from PID \d+ \((.*)\)", text)


def serving(m):
    for name in ("systest-directory.service", "systest-ostra.service",
                 *(f"systest-stub@{p}.service" for p in STUB_PORTS)):
        m.run(["systemctl", "start", name])
    wait_for("the directory and OSTRA", lambda: listening(m, 636) and listening(m, hw.OSTRA_PORT))


def now(m):
    return m.run(["date", "+%Y-%m-%d %H:%M:%S"]).stdout.strip()


# -- installation ----------------------------------------------------------------------------------

def test_apt_installs_what_the_programs_need_and_enables_the_units_unstarted(machine):
    for prog, r in machine.installed_alone.items():
        assert r.returncode == 0 and "not found" not in r.stdout, f"{prog}:\n{r.stdout}{r.stderr}"
    assert machine.enabled_after_install == {u: "enabled" for u in UNITS}
    assert machine.active_after_install == {u: "inactive" for u in UNITS}


# -- readiness and the start-up's waits ------------------------------------------------------------

def test_directory_down_the_units_are_up_waiting_and_outlive_their_start_timeout(machine):
    m = machine
    # A start timeout far below the directory's waits: an agent that were still starting would be
    # killed at 3 s. Ready once it runs, it is not.
    for unit in UNITS:
        m.write(f"/etc/systemd/system/{unit}.d/short-start.conf", "[Service]\nTimeoutStartSec=3s\n")
    m.run(["systemctl", "daemon-reload"])
    since = now(m)
    t = time.monotonic()
    m.run(["systemctl", "start", *UNITS], timeout=30)
    assert time.monotonic() - t < 10, "systemctl start waited for the start-up's waits"
    waiting = "directory lookup 1 failed; waiting 120 s before the next"
    for unit in UNITS:
        wait_for(f"{unit}'s waiting status", lambda: status(m, unit)["StatusText"] == waiting, timeout=20)
    first = {u: status(m, u)["MainPID"] for u in UNITS}
    time.sleep(6)
    for unit in UNITS:
        s = status(m, unit)
        assert (s["ActiveState"], s["SubState"], s["NRestarts"], s["MainPID"]) == \
            ("active", "running", "0", first[unit]), s
        assert s["StatusText"] == waiting
        told = notifications(m, unit, since)
        assert told[0] == "READY=1" and "STATUS=directory lookup 1 of the central server" in told, told
    # Stopped during its wait: the agent dies of the stop signal, which the manager counts as a clean end.
    m.run(["systemctl", "stop", *UNITS], timeout=60)
    for unit in UNITS:
        s = status(m, unit)
        assert (s["ActiveState"], s["Result"]) == ("inactive", "success"), s
        m.path(f"/etc/systemd/system/{unit}.d/short-start.conf").unlink()
    m.run(["systemctl", "daemon-reload"])


def test_both_units_serve_and_say_so(machine):
    m = machine
    serving(m)
    since = now(m)
    m.run(["systemctl", "start", HUBWARD, STATUSWARD], timeout=30)
    wait_for("hubward serving", lambda: status(m, HUBWARD)["StatusText"] == "serving on 8000", timeout=60)
    wait_for("statusward serving", lambda: status(m, STATUSWARD)["StatusText"] == "serving RPC on 65301", timeout=60)
    assert listening(m, 8000) and listening(m, 65301)
    for unit in UNITS:
        s = status(m, unit)
        assert (s["ActiveState"], s["SubState"], s["NRestarts"]) == ("active", "running", "0"), s
    assert "Status: \"serving on 8000\"" in m.run(["systemctl", "status", "--no-pager", HUBWARD], check=False).stdout
    told = notifications(m, STATUSWARD, since)
    assert told[:2] == ["READY=1", "STATUS=directory lookup 1 of the central server"], told
    assert "STATUS=registering with the dashboard" in told and told[-1] == "STATUS=serving RPC on 65301", told
    # The firewall step opened the default port in a real firewalld, permanently and at once.
    assert m.run(["firewall-cmd", "--permanent", "--query-port=8000/tcp"], check=False).stdout.strip() == "yes"
    assert m.run(["firewall-cmd", "--query-port=8000/tcp"], check=False).stdout.strip() == "yes"


def test_a_probe_keeps_the_hosts_view_under_statusward_hardening(machine):
    m = machine
    # An operator's probe that looks at processes and units as the host sees them.
    m.write("/opt/vorlin/dashboard/bin/host-view", """#!/bin/sh
if ps -e -o comm= | grep -qx hubward && systemctl -q is-active brel-hubward.service; then s=Healthy; else s=Unhealthy; fi
printf '{"serviceName":"host-view","type":"service","status":"%s","runningSince":0,"children":[]}' "$s"
""", 0o755)
    try:
        out = m.run([*CLIENT, "post", "8000", "/api/v1/hubward/gethealth", '{"runId":1}']).stdout
        status_line, body = out.split("\n", 1)
        assert status_line == "200", out
        probes = {r["serviceName"]: r["status"] for r in json.loads(body)["serviceHealth"]}
        assert probes.get("host-view") == "Healthy", body
    finally:
        m.path("/opt/vorlin/dashboard/bin/host-view").unlink()


def test_standard_error_reaches_the_journal(machine):
    line = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting https web server listening at port  8000$", re.M)
    wait_for("the server's start line in the journal", lambda: line.search(journal(machine, HUBWARD)), timeout=10)


# -- a pushed port ---------------------------------------------------------------------------------

def test_pushed_port_restarts_hubward_through_the_manager_on_the_new_port(machine):
    m = machine
    before = status(m, HUBWARD)["MainPID"]
    # OSTRA holds the new port from now on: the next process takes it at start-up.
    record = hw.config(agtport="9100")
    m.write(f"{STATE}/ostra.json", ostra_script(record))
    m.run(["systemctl", "restart", "systest-ostra.service"])
    wait_for("OSTRA back", lambda: listening(m, hw.OSTRA_PORT))
    since = now(m)
    pushed = time.time()
    r = m.run([*CLIENT, "push", "8000", json.dumps(record)])
    replied = time.time()
    assert r.stdout.strip() == "200"
    wait_for("the restart's status", lambda: "restarting" in status(m, HUBWARD)["StatusText"], timeout=5)
    wait_for("hubward serving on 9100", lambda: status(m, HUBWARD)["StatusText"] == "serving on 9100", timeout=60)
    s = status(m, HUBWARD)
    assert s["MainPID"] != before and s["ActiveState"] == "active", s
    assert listening(m, 9100) and not listening(m, 8000)
    # The manager's own line of the stop it was asked for: about 10 s after the push.
    entries = [json.loads(line) for line in journal(m, HUBWARD, since, output="json").splitlines()]
    stopping = [e for e in entries if e.get("MESSAGE", "").startswith("Stopping ")]
    assert stopping, [e.get("MESSAGE") for e in entries]
    stopped_at = int(stopping[0]["__REALTIME_TIMESTAMP"]) / 1e6
    delay = stopped_at - pushed
    # The restart task starts before the answer: 10 s after the request at the earliest, after the
    # answer at the latest.
    assert delay >= 9.5 and stopped_at - replied <= 10.5, (delay, stopped_at - replied)
    # Each stub local service heard of the new record.
    for port in STUB_PORTS:
        calls = [json.loads(line) for line in m.path(f"{STATE}/stub-{port}.jsonl").read_text().splitlines()]
        assert any(c.get("method", "").endswith("UpdateAgentConfig") and "9100" in json.dumps(c) for c in calls), calls
    for query in (["--permanent", "--query-port=9100/tcp"], ["--query-port=9100/tcp"]):
        assert m.run(["firewall-cmd", *query], check=False).stdout.strip() == "yes", query
    # After a reload the running firewall is read from the permanent configuration again.
    m.run(["firewall-cmd", "--reload"])
    assert m.run(["firewall-cmd", "--query-port=9100/tcp"], check=False).stdout.strip() == "yes"
    print(f"restart began {delay:.1f} s after the push")


# -- the core services probe -----------------------------------------------------------------------

def run_selfprobe(m):
    r = m.run(["/opt/vorlin/dashboard/bin/selfprobe"], check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    return m.path(HEALTH_FILE).read_text()


@pytest.mark.parametrize("hubward_state,statusward_state,expected", [
    # (hubward, statusward) -> top-level status and each child's status; None: the file is left alone
    (("enabled", "running"), ("enabled", "running"), ("Healthy", "Healthy", "Healthy")),
    (("disabled", "running"), ("enabled", "stopped"), ("Unhealthy", "Unhealthy", "Unhealthy")),
    (("enabled", "stopped"), ("enabled", "running"), ("Unhealthy", "Unhealthy", "Healthy")),
    (("disabled", "running"), ("enabled", "running"), None),
])
def test_selfprobe_reads_the_real_units_and_processes(machine, hubward_state, statusward_state, expected):
    m = machine
    for unit, (enabled, running) in ((HUBWARD, hubward_state), (STATUSWARD, statusward_state)):
        m.run(["systemctl", "enable" if enabled == "enabled" else "disable", unit])
        m.run(["systemctl", "start" if running == "running" else "stop", unit], timeout=120)
    for unit, (_, running) in ((HUBWARD, hubward_state), (STATUSWARD, statusward_state)):
        if running == "running":
            wait_for(f"{unit} serving", lambda: status(m, unit)["StatusText"].startswith("serving"), timeout=60)
    m.write(HEALTH_FILE, "left from before", 0o644)
    text = run_selfprobe(m)
    if expected is None:
        assert text == "left from before"
        return
    report = json.loads(text)
    top, hub, stat = expected
    assert report["serviceName"] == "BREL Core Services" and report["status"] == top, report
    children = report["children"]
    assert [c["serviceName"] for c in children] == ["BREL Hubward", "BREL Statusward"]
    for child, want, unit, state in zip(children, (hub, stat), UNITS, (hubward_state, statusward_state)):
        assert child["status"] == want, report
        if state == ("enabled", "running"):
            # Its start time as ps sees the main process, against the manager's own record of it.
            started = int(m.show(unit, "ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"]) / 1e6
            uptime = float(m.run(["cat", "/proc/uptime"]).stdout.split()[0])
            assert abs(child["runningSince"] - (time.time() - (uptime - started))) <= 3, report
            assert child["additionalInfo"] is None
        else:
            assert child["runningSince"] == 0, report
            assert child["additionalInfo"] == [child["serviceName"], "Common_DaemonService2"], report


# -- rotation while an agent logs ------------------------------------------------------------------

def test_rotation_while_hubward_logs_loses_and_doubles_no_line(machine):
    m = machine
    m.run(["systemctl", "enable", "--now", *UNITS], timeout=60)
    wait_for("hubward serving", lambda: status(m, HUBWARD)["StatusText"].startswith("serving"), timeout=60)
    port = status(m, HUBWARD)["StatusText"].rsplit(" ", 1)[1]
    log_dir = "/var/opt/vorlin/log/hubward"
    m.sh(f"rm -f {log_dir}/hubward.log.*; : > {log_dir}/hubward.log")
    stop, out = f"{STATE}/optin.stop", f"{STATE}/optin.out"
    m.run(["rm", "-f", stop, out])
    client = m.run(["sh", "-c", f"{' '.join(CLIENT)} optin {port} {stop} > {out} 2>&1 &"])
    assert client.returncode == 0
    state = f"{STATE}/logrotate.state"
    time.sleep(0.5)
    t = time.monotonic()
    rotations = 6  # the rule keeps 8 files: none of the lines' files is dropped
    for _ in range(rotations):
        m.run(["logrotate", "-f", "-s", state, "/etc/logrotate.d/vorlin-agents"])
        time.sleep(0.5)
    m.write(stop, "")
    count = int(wait_for("the client's count", lambda: m.path(out).read_text().strip(), timeout=30))
    took = time.monotonic() - t
    time.sleep(1)
    texts = []
    for f in sorted(m.path(log_dir).iterdir()):
        data = f.read_bytes()
        texts.append(gzip.decompress(data).decode() if f.name.endswith(".gz") else data.decode())
    seen = re.findall(r"Received Telemetry OptIn request \{seq-(\d{7})\}", "".join(texts))
    numbers = [int(s) for s in seen]
    lost = sorted(set(range(1, count + 1)) - set(numbers))
    doubled = len(numbers) - len(set(numbers))
    print(f"rotation: {count} lines in {took:.1f} s, {rotations} rotations meanwhile, {len(texts)} files, "
          f"{len(lost)} lost, {doubled} doubled")
    assert count > 0 and len(texts) == rotations + 1, sorted(f.name for f in m.path(log_dir).iterdir())
    assert (lost, doubled) == ([], 0)


# -- stop ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("unit", UNITS)
def test_stop_ends_the_agent_in_time_with_status_0(machine, unit):
    m = machine
    m.run(["systemctl", "start", unit], timeout=60)
    wait_for(f"{unit} serving", lambda: status(m, unit)["StatusText"].startswith("serving"), timeout=60)
    since = now(m)
    t = time.monotonic()
    m.run(["systemctl", "stop", unit], timeout=120)
    took = time.monotonic() - t
    s = status(m, unit)
    assert (s["ActiveState"], s["Result"], s["ExecMainCode"], s["ExecMainStatus"]) == \
        ("inactive", "success", "1", "0"), s
    assert took < 10, took  # the units allow 30 s and 90 s
    assert "STOPPING=1" in notifications(m, unit, since)


# -- exits that a restart cannot mend --------------------------------------------------------------

def test_client_failures_end_as_an_operator_expects_without_restarts(machine):
    m = machine
    key = m.path("/etc/ssl/servercerts/serverkey.pem")
    saved = key.read_bytes()
    key.unlink()
    try:
        m.run(["systemctl", "start", *UNITS], timeout=30, check=False)
        wait_for("both ended", lambda: all(status(m, u)["ActiveState"] in ("inactive", "failed") for u in UNITS))
        time.sleep(7)  # beyond RestartSec
        hub, stat = status(m, HUBWARD), status(m, STATUSWARD)
        assert (hub["ActiveState"], hub["ExecMainStatus"], hub["NRestarts"]) == ("failed", "255", "0"), hub
        assert (stat["ActiveState"], stat["Result"], stat["ExecMainStatus"], stat["NRestarts"]) == \
            ("inactive", "success", "0", "0"), stat
    finally:
        m.write("/etc/ssl/servercerts/serverkey.pem", saved, 0o600)
        m.run(["systemctl", "reset-failed", *UNITS], check=False)


def ostra_port(m):
    """The agent port the fake OSTRA gives now."""
    routes = json.loads(m.path(f"{STATE}/ostra.json").read_text())["routes"]
    return json.loads(routes[hw.GETAGTCONF][0]["body"])["Asi"]["agtport"]


@pytest.mark.parametrize("fault", ["log directory missing", "agent port taken"])
def test_a_start_that_fails_at_once_stops_at_the_start_limit(machine, fault):
    m = machine
    m.write(f"/etc/systemd/system/{HUBWARD}.d/quick-restart.conf", "[Service]\nRestartSec=1s\n")
    m.run(["systemctl", "daemon-reload"])
    if fault == "log directory missing":
        m.run(["mv", "/var/opt/vorlin/log/hubward", "/var/opt/vorlin/log/hubward.away"])
    else:
        port = int(ostra_port(m))
        m.run(["systemd-run", "--unit=systest-squatter", "/usr/bin/python3", "-c",
               "import socket, time\ns = socket.create_server(('::', %d), family=socket.AF_INET6, dualstack_ipv6=True)\n"
               "time.sleep(600)" % port])
        wait_for("the squatter", lambda: listening(m, port))
    since = now(m)
    try:
        m.run(["systemctl", "start", HUBWARD], check=False, timeout=30)
        wait_for("the start limit", lambda: "Start request repeated too quickly" in journal(m, HUBWARD, since),
                 timeout=60)
        time.sleep(3)
        s = status(m, HUBWARD)
        assert (s["ActiveState"], s["ExecMainStatus"], s["NRestarts"]) == ("failed", "1", "5"), s
        # The agent's own line says where it stopped, in the journal.
        reason = ("Error while initializing clog" if fault == "log directory missing"
                  else f"Starting https web server listening at port  {ostra_port(m)}")
        # (By the program's name: a line of a process that is gone when the journal reads it may not
        # carry the unit's.)
        lines = m.run(["journalctl", "--no-pager", "-o", "cat", "-t", "hubward", "--since", since]).stdout
        assert reason in lines, lines[-2000:]
    finally:
        if fault == "log directory missing":
            m.run(["mv", "/var/opt/vorlin/log/hubward.away", "/var/opt/vorlin/log/hubward"])
        else:
            m.run(["systemctl", "stop", "systest-squatter.service"], check=False)
        m.path(f"/etc/systemd/system/{HUBWARD}.d/quick-restart.conf").unlink()
        m.run(["systemctl", "daemon-reload"])
        m.run(["systemctl", "reset-failed", HUBWARD], check=False)


# -- exposure --------------------------------------------------------------------------------------

@pytest.mark.parametrize("unit", UNITS)
def test_exposure_at_most_5(machine, unit):
    out = machine.run(["systemd-analyze", "security", "--no-pager", unit], check=False).stdout
    level = float(re.search(r"Overall exposure level for \S+: (\d+\.\d)", out).group(1))
    print(f"{unit}: exposure {level}")
    assert level <= 5.0, out

"""selfprobe in a sandbox: fake systemctl and ps on PATH, the fixed health file, its messages and
exit statuses, a tool that hangs, a link at the health file and a reader polling it during runs."""
import json
import os
import threading
import time

import pytest

import statusward_env as sw

HEALTH_FILE = "/etc/opt/vorlin/dashboard/statusward_health.json"


def fake_services(sb, hubward="enabled", statusward="enabled", first=None):
    """first: (match, rule options) of a systemctl rule that comes before the usual answers."""
    systemctl = sb.fake("systemctl")
    if first:
        systemctl.on(first[0], **first[1])
    for unit, state, pid in (("brel-hubward", hubward, 100), ("brel-statusward", statusward, 200)):
        systemctl.on(f"is-enabled {unit}", stdout=state + "\n")
        systemctl.on(f"is-active {unit}", stdout="active\n")
        systemctl.on(f"show {unit} --property MainPID", stdout=f"MainPID={pid}\n")
    ps = sb.fake("ps")
    ps.on("-p 100 -o etimes", stdout="ELAPSED\n     30\n")
    ps.on("-p 200 -o etimes", stdout="ELAPSED\n     30\n")
    return systemctl


def run_selfprobe(sb, timeout=10):
    proc = sb.start([sw.program_path("selfprobe")], name="selfprobe")
    return proc.wait(timeout), proc.stdout


def test_writes_the_report_replacing_a_longer_old_file(sandbox):
    fake_services(sandbox)
    sandbox.write(HEALTH_FILE, "x" * 5000)
    assert run_selfprobe(sandbox) == (0, "")
    text = sandbox.read(HEALTH_FILE)
    report = json.loads(text)
    assert list(report) == ["serviceName", "status", "runningSince", "additionalInfo", "children"]
    assert (report["serviceName"], report["status"], report["runningSince"]) == ("BREL Core Services", "Healthy", 0)
    assert [(c["serviceName"], c["status"], c["additionalInfo"]) for c in report["children"]] == [
        ("BREL Hubward", "Healthy", None), ("BREL Statusward", "Healthy", None)]
    assert all(c["runningSince"] > 1700000000 for c in report["children"])
    assert text.startswith('{\n  "serviceName": "BREL Core Services",\n') and not text.endswith("\n")


def test_a_disabled_service_leaves_the_file_alone(sandbox):
    fake_services(sandbox, statusward="disabled")
    sandbox.write(HEALTH_FILE, "previous run")
    assert run_selfprobe(sandbox) == (0, "")
    assert sandbox.read(HEALTH_FILE) == "previous run"


def test_missing_dashboard_directory_is_the_one_hard_failure(sandbox):
    fake_services(sandbox)
    assert run_selfprobe(sandbox) == (1, f"Error Creating {HEALTH_FILE}")


def test_a_hung_systemctl_is_cut_off_at_its_limit_and_reported_unhealthy(sandbox):
    fake_services(sandbox, first=("is-active brel-hubward", {"sleep": 600}))
    sandbox.mkdir("/etc/opt/vorlin/dashboard")
    start = time.monotonic()
    assert run_selfprobe(sandbox, timeout=30) == (0, "")
    took = time.monotonic() - start
    assert 9 < took < 16, took  # the tool's 10 s, then the health agent's quick checks
    report = json.loads(sandbox.read(HEALTH_FILE))
    assert report["status"] == "Unhealthy"
    # The front agent's own entry stays as the check left it; the health agent is still checked.
    assert [(c["status"], c["runningSince"] > 0) for c in report["children"]] == [("Healthy", False), ("Healthy", True)]


def test_a_link_at_the_health_file_is_replaced_not_followed(sandbox):
    fake_services(sandbox)
    sandbox.write("/etc/opt/vorlin/elsewhere", "not ours")
    sandbox.mkdir("/etc/opt/vorlin/dashboard")
    os.symlink("/etc/opt/vorlin/elsewhere", sandbox.path(HEALTH_FILE))
    assert run_selfprobe(sandbox) == (0, "")
    assert not sandbox.path(HEALTH_FILE).is_symlink()
    assert json.loads(sandbox.read(HEALTH_FILE))["status"] == "Healthy"
    assert sandbox.read("/etc/opt/vorlin/elsewhere") == "not ours"


def test_a_reader_polling_during_runs_sees_only_whole_reports(sandbox):
    fake_services(sandbox)
    sandbox.write(HEALTH_FILE, "x" * 5000)
    assert run_selfprobe(sandbox) == (0, "")
    path = sandbox.path(HEALTH_FILE)
    done = threading.Event()
    polls, torn = 0, []

    def poll():
        nonlocal polls
        while not done.is_set():
            text = path.read_text()
            polls += 1
            try:
                json.loads(text)
            except ValueError:
                torn.append(text[:40])

    reader = threading.Thread(target=poll)
    reader.start()
    try:
        for _ in range(15):
            assert run_selfprobe(sandbox) == (0, "")
    finally:
        done.set()
        reader.join()
    assert polls > 100 and torn == [], (polls, len(torn), torn[:3])

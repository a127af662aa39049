"""selfprobe in a sandbox: fake systemctl and ps on PATH, the fixed health file, its messages and
exit statuses."""
import json

import pytest

import statusward_env as sw

HEALTH_FILE = "/etc/opt/vorlin/dashboard/statusward_health.json"


def fake_services(sb, hubward="enabled", statusward="enabled"):
    systemctl = sb.fake("systemctl")
    for unit, state, pid in (("brel-hubward", hubward, 100), ("brel-statusward", statusward, 200)):
        systemctl.on(f"is-enabled {unit}", stdout=state + "\n")
        systemctl.on(f"is-active {unit}", stdout="active\n")
        systemctl.on(f"show {unit} --property MainPID", stdout=f"MainPID={pid}\n")
    ps = sb.fake("ps")
    ps.on("-p 100 -o etimes", stdout="ELAPSED\n     30\n")
    ps.on("-p 200 -o etimes", stdout="ELAPSED\n     30\n")
    return systemctl


def run_selfprobe(sb):
    proc = sb.start([sw.program_path("selfprobe")], name="selfprobe")
    return proc.wait(), proc.stdout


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

"""hubward's configuration lifecycle: the port and record it takes from OSTRA at start-up, the local
services and the local copy it tells, pushed updates, the restart on a new port, and the firewall."""
import json
import re
import stat
import sys
import time
from pathlib import Path

import pytest

import hubward_env as hw
from harness import program_path, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "relay"))
from relay_env import Stub, log_message  # noqa: E402

SERVICES = ("migration", "statusward", "telemetry")  # the ones that take the configuration
UPDATE = "/api/v1/updateagentconfig"
DEBUG = hw.config(loglvl="Debug")  # lets the tests read the debug lines of the update path


def stubs(sb):
    """The three services, up, recording their calls."""
    out = {}
    for name in SERVICES:
        out[name] = Stub(sb, name)
        out[name].reset()
    return out


def told(services):
    """Per service, the agent ports of the configurations it received."""
    return {name: [arg["Asi"]["agtport"] for method, arg in s.calls() if method.endswith("UpdateAgentConfig")]
            for name, s in services.items()}


def start(sb, certs, record=hw.CONFIG, saved=True, port=8000, firewall=None, wait=True):
    """hubward with OSTRA giving `record`; firewall: a fake already scripted (default: port open)."""
    hw.install(sb, certs, ostra=False)
    ostra = hw.central(sb, certs, record, saved=saved)
    fw = firewall(sb.fake("/usr/bin/firewall-cmd")) if firewall is not None else None
    hub = sb.guard(sb.start([program_path("hubward")], name="hubward"), log=hw.LOG_FILE)
    hub.ostra, hub.firewall = ostra, fw
    if wait:
        sb.wait_port(port, proc=hub, timeout=30)
    return hub


def messages(sb, level=None):
    text = sb.read(hw.LOG_FILE) if sb.path(hw.LOG_FILE).exists() else ""
    return [log_message(line) for line in text.splitlines() if level is None or f" level={level} " in line]


def post(sb, certs, body):
    return hw.parse_curl(sb.run(hw.curl(certs, UPDATE, data=body)))


def saved_copy(sb):
    path = sb.path(hw.CONFIG_COPY)
    return path.read_text(), stat.S_IMODE(path.stat().st_mode)


# --- start-up -------------------------------------------------------------------------------------

def test_start_up_takes_its_port_from_ostra_tells_the_services_and_opens_the_firewall(sandbox, certs):
    services = stubs(sandbox)
    record = hw.config(agtport="9100")

    def firewall(fw):
        fw.on("--get-default-zone", stdout="public\n")
        fw.on("*--query-port=*", stdout="no\n", exit=1, times=1)
        fw.on("*--query-port=*", stdout="yes\n")
        return fw
    hub = start(sandbox, certs, record, saved=False, port=9100, firewall=firewall)

    assert 8000 not in sandbox.listening_ports()
    (fetch,) = hub.ostra.requests()
    assert (fetch["method"], fetch["path"], fetch["client_cn"]) == ("POST", hw.GETAGTCONF, "agent.test")
    assert json.loads(fetch["body"]) == {"fdn": "agent.test"}  # the certificate's name
    assert told(services) == {name: ["9100"] for name in SERVICES}
    text, mode = saved_copy(sandbox)
    assert (json.loads(text), mode) == (record, 0o600)
    assert text == json.dumps(json.loads(text), separators=(",", ":"))  # compact, no line feed
    assert '"Throttlefilelimit":0,"IsOfflineModeActive":"false"' in text
    port = ["--zone=public", "--permanent"]
    assert hub.firewall.calls == [["--get-default-zone"], port + ["--query-port=9100/tcp"], port + ["--add-port=9100/tcp"],
                     port + ["--query-port=9100/tcp"], ["--state"], ["--reload"]]


@pytest.mark.parametrize("saved", ["same", "spaced"])
def test_start_up_copy_equal_to_the_record_tells_nobody_and_is_kept(sandbox, certs, saved):
    services = stubs(sandbox)
    text = hw.go_json(hw.CONFIG) if saved == "same" else json.dumps(
        {"Asi": hw.CONFIG["Asi"], "Agi": hw.CONFIG["Agi"]}, indent=2)
    start(sandbox, certs, saved=text)
    assert told(services) == {name: [] for name in SERVICES}
    assert saved_copy(sandbox) == (text, 0o600)


def closed_after_adding(fw):
    fw.on("--get-default-zone", stdout="public\n")
    fw.on("*--query-port=*", stdout="no\n", exit=1)
    fw.on("*--add-port=*", stdout="success\n")
    return fw


@pytest.mark.parametrize("port, status, first, last, firewall_calls", [
    ("8000", 255, "Added agent port 8000 to firewall, combinedOut: success",
     "Port number 8000 is not updated into the firewall", 4),
    # A service name would listen on that service's port: neither the firewall nor the listener take it.
    ("https", 1, 'Agent port "https" is not a decimal TCP port (1 to 65535); firewall left unchanged. Please '
     "configure firewall manually.", 'Agent port "https" is not a decimal TCP port (1 to 65535); not serving', 0),
], ids=["still closed after adding", "service name as port"])
def test_start_up_ends_before_serving(sandbox, certs, port, status, first, last, firewall_calls):
    hub = start(sandbox, certs, hw.config(agtport=port), saved=False, firewall=closed_after_adding, wait=False)
    assert hub.wait(30) == status
    lines = hub.stderr.splitlines()
    assert [line[len("2006/01/02 15:04:05 "):] for line in (lines[0], lines[-1])] == [first, last], lines
    assert all(re.match(hw.DATED, line) for line in (lines[0], lines[-1])), lines
    assert len(hub.firewall.calls) == firewall_calls
    assert sandbox.listening_ports() & {8000, 443} == set()


# --- pushed updates -------------------------------------------------------------------------------

def test_update_with_the_same_port_answers_200_and_rewrites_the_copy(sandbox, certs):
    services = stubs(sandbox)
    systemctl = sandbox.fake("systemctl")
    start(sandbox, certs, DEBUG)
    update = hw.config(loglvl="Debug", id="agent-2", dataservers=["d1", "d2"])
    body, _, status, _ = post(sandbox, certs, json.dumps(update))
    assert (status, body) == (200, "")
    assert told(services) == {name: ["8000"] for name in SERVICES}
    text, mode = saved_copy(sandbox)
    assert (json.loads(text), mode) == (update, 0o600)
    log = messages(sandbox)
    assert any(m.startswith("The updated agent config values are {Agi:{Version:3 ") for m in log), log
    assert "Agent port changed so hubward will be restarted..." not in log
    assert systemctl.calls == []


def test_update_with_a_new_port_restarts_once_ten_seconds_later(sandbox, certs):
    stubs(sandbox)
    # The service manager fails: the agent keeps serving on the old port, with the new one recorded.
    systemctl = sandbox.fake("systemctl")
    systemctl.on("restart brel-hubward.service", stdout="Job failed.\n", stderr="see journal\n", exit=1)
    start(sandbox, certs, DEBUG)
    pushed = time.time()
    for _ in range(2):  # the second one, inside the 10 s, starts nothing
        body, _, status, _ = post(sandbox, certs, json.dumps(hw.config(agtport="9100", loglvl="Debug")))
        assert (status, body) == (200, "")
    assert messages(sandbox).count("Agent port changed so hubward will be restarted...") == 1

    failure = "Failed to restart hubward exit status 1 Job failed.\n"
    wait_until(lambda: failure in messages(sandbox, "error"), 30, "the restart")
    (call,) = systemctl.call_records
    assert call["argv"] == ["restart", "brel-hubward.service"]
    assert 9.5 <= call["time"] - pushed < 20
    # Still on 8000, and an update with the recorded new port starts nothing either.
    body, _, status, _ = post(sandbox, certs, json.dumps(hw.config(agtport="9100", loglvl="Debug")))
    assert status == 200
    assert messages(sandbox).count("Agent port changed so hubward will be restarted...") == 1


def test_update_that_is_not_json_answers_400_and_changes_nothing(sandbox, certs):
    services = stubs(sandbox)
    start(sandbox, certs)
    before = saved_copy(sandbox)
    body, _, status, _ = post(sandbox, certs, "agtport=9100")
    assert status == 400
    assert json.loads(body)["error"]["code"] == "ErrInternalError"
    assert json.loads(body)["error"]["detail"].startswith("Error in decoding agent configuration information")
    assert saved_copy(sandbox) == before
    assert told(services) == {name: [] for name in SERVICES}


def test_update_with_every_service_down_still_answers_200_and_saves(sandbox, certs):
    start(sandbox, certs, DEBUG)
    update = hw.config(loglvl="Debug", id="agent-3")
    body, _, status, _ = post(sandbox, certs, json.dumps(update))
    assert (status, body) == (200, "")
    assert json.loads(saved_copy(sandbox)[0]) == update
    dial = [m for m in messages(sandbox, "info") if m.startswith("Error initialising ")]
    assert [m.split(" rpc client")[0] for m in dial] == [
        "Error initialising Migration", "Error initialising Dashboard", "Error initialising Telemetry"]
    assert all("for UpdateAgentConfig, err : dial tcp" in m for m in dial), dial

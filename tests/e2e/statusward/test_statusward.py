"""statusward end to end: its start-up against a directory and OSTRA, its RPC service called by Go's
net/rpc, and OSTRA's health query through hubward to statusward's probes and back."""
import json
import re
import signal

import pytest

import statusward_env as sw
import hubward_env as hw

DEBUG = {"LOGLEVEL": "debug"}
HEALTHY = {"serviceName": "disk", "type": "fs", "status": "Healthy", "runningSince": 1700000000}
PARTIAL = {"serviceName": "net", "status": "Partially Healthy", "runningSince": "since boot",
           "additionalInfo": ["eth1 down"]}


def test_start_up_serves_and_stops_on_sigterm(sandbox, certs):
    proc = sw.start(sandbox, certs, env=DEBUG)
    sandbox.wait_file(sw.LOG_FILE, "Starting RPC server in port no 65301")
    lines = sw.log_lines(sandbox)
    assert lines[0] == ("info", "Starting statusward")
    assert ("info", f"Ostra info from discovery &{{[127.0.0.1:{hw.OSTRA_PORT}] agent.test CN=localhost,OU=srv,O=corp}}\n"
            ) in lines
    assert ("info", "Starting RPC server in port no 65301") in lines
    # Loopback only: the service has no authentication of its own.
    assert sw.listening_addresses(sandbox, 65301) == {"127.0.0.1", "::1"}
    assert proc.stop(signal.SIGTERM) == 0
    assert sw.log_lines(sandbox)[-1] == ("info", "Shutting down statusward")


@pytest.mark.parametrize("address", ["127.0.0.1:65301", "[::1]:65301"])
def test_health_query_over_go_net_rpc(sandbox, certs, address):
    sw.start(sandbox, certs)
    sw.write_probe(sandbox, "disk", HEALTHY)
    sw.write_probe(sandbox, "net", PARTIAL)
    sw.write_probe(sandbox, "selfprobe", {"status": "Not Healthy"})  # never run
    sw.write_probe(sandbox, "noexec", {"status": "Not Healthy"}, mode=0o644)
    sw.write_probe(sandbox, "failing", {"status": "Not Healthy"}, exit=1)
    reply = sw.rpc(sandbox, "GetHealthHandler", {"runId": 7}, address=address)
    assert (reply["Err"], reply["HttpRespCode"], reply["HttpErrorCode"]) == (False, 200, "")
    report = json.loads(reply["JsonBytes"])
    assert report["health"] == "Partially Healthy"
    assert sorted(report["serviceHealth"], key=lambda s: s["serviceName"]) == [
        {"serviceName": "disk", "type": "fs", "status": "Healthy", "runningSince": 1700000000},
        {"serviceName": "net", "type": "", "status": "Partially Healthy", "runningSince": "since boot",
         "AdditionalInfo": ["eth1 down"]},
    ]


def test_two_health_queries_run_at_once(sandbox, certs):
    # The one probe finishes only once a second copy of it runs: two queries answered one after the
    # other would each lose it to the deadline and fail.
    sw.start(sandbox, certs)
    sandbox.write(f"{sw.PROBE_DIR}/rendezvous", f"""#!/bin/sh
mkdir -p /opt/vorlin/rendezvous && touch /opt/vorlin/rendezvous/$$
while [ "$(ls /opt/vorlin/rendezvous | wc -l)" -lt 2 ]; do sleep 0.05; done
echo '{json.dumps(HEALTHY)}'
""", mode=0o755)
    clients = [sandbox.start(sw.rpc_argv("GetHealthHandler", {"runId": i}), name=f"client{i}") for i in (1, 2)]
    for client in clients:
        assert client.wait(timeout=30) == 0, client.stdout
        reply = json.loads(client.stdout)
        assert (reply["HttpRespCode"], json.loads(reply["JsonBytes"])["health"]) == (200, "Healthy")


@pytest.mark.parametrize("make_dir, code, message", [
    (False, "ErrInternalError", "Error while reading the direcotry"),
    (True, "ErrDashAgentFailedToFetchHealth", "Error wile exectuting the scripts"),
], ids=["missing probe directory", "empty probe directory"])
def test_health_query_failures_travel_in_the_reply(sandbox, certs, make_dir, code, message):
    sw.start(sandbox, certs)
    if make_dir:
        sandbox.mkdir(sw.PROBE_DIR)
    reply = sw.rpc(sandbox, "GetHealthHandler", {"runId": 1})
    assert reply == {"Err": True, "HttpErrorCode": code, "HttpOrigErr": "", "HttpErrorMessage": message,
                     "HttpRespCode": 500, "JsonBytes": ""}


def test_configuration_update_answers_all_zeros_and_becomes_current(sandbox, certs):
    sw.start(sandbox, certs, env=DEBUG)
    pushed = {"Agi": {"Version": 3}, "Asi": {"Id": "agent-1", "AgtPort": "9443", "LogLvl": "info"}}
    reply = sw.rpc(sandbox, "UpdateAgentConfig", pushed)
    assert reply == {"Err": False, "HttpErrorCode": "", "HttpOrigErr": "", "HttpErrorMessage": "",
                     "HttpRespCode": 0, "JsonBytes": ""}
    updates = [m for lv, m in sw.log_lines(sandbox) if m.startswith("Agent config update values")]
    assert len(updates) == 2  # the start-up fetch, then the push
    assert "AgtPort = 8000 -> 9443" in updates[1] and "LogLvl =  -> info" in updates[1]


def test_debug_page_and_rpc_path(sandbox, certs):
    sw.start(sandbox, certs)
    sw.rpc(sandbox, "GetHealthHandler", {})
    page = sandbox.run(["curl", "-sS", "http://127.0.0.1:65301/debug/rpc"])
    assert page.returncode == 0
    assert "Handler" in page.stdout and "GetHealthHandler" in page.stdout and "UpdateAgentConfig" in page.stdout
    rpc_path = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:65301/_goRPC_"])
    assert rpc_path.stdout == "405"


@pytest.mark.parametrize("busy", [["127.0.0.1"], ["127.0.0.1", "::1"]], ids=["IPv4 busy", "both busy"])
def test_busy_rpc_port_is_logged_and_the_agent_stays_up(sandbox, certs, busy):
    holders = [sandbox.listen(sw.RPC_PORT, host) for host in busy]
    proc = sw.start(sandbox, certs, wait=False, env=DEBUG)
    sandbox.wait_file(sw.LOG_FILE, r"Listening errors .*\n(.|\n)*"
                      + ("Starting RPC server" if len(busy) == 1 else "Listening errors "), timeout=30)
    errors = [m for lv, m in sw.log_lines(sandbox) if m.startswith("Listening errors ")]
    hostport = {"127.0.0.1": "127.0.0.1:65301", "::1": "[::1]:65301"}
    assert errors == [f"Listening errors listen tcp {hostport[h]}: bind: address already in use" for h in busy]
    if len(busy) == 1:
        assert sw.rpc(sandbox, "GetHealthHandler", {}, address="[::1]:65301")["HttpRespCode"] == 500
    assert proc.stop(signal.SIGTERM) == 0  # it was still waiting for its signal
    assert sw.log_lines(sandbox)[-1] == ("info", "Shutting down statusward")
    for h in holders:
        h.close()


def test_broken_client_setup_exits_0_without_serving(sandbox, certs):
    proc = sw.start(sandbox, certs, wait=False, server_key=False)
    assert proc.wait() == 0
    assert [line for line in sw.log_lines(sandbox) if line[0] != "debug"] == [
        ("info", "Starting statusward"), ("error", "[Error while setting the client parameters\n]")]
    assert 65301 not in sandbox.listening_ports()


def test_missing_log_directory_exits_1(sandbox, certs):
    sw.install(sandbox, certs, log_dir=False)
    proc = sandbox.start([sw.program_path("statusward")], name="statusward")
    assert proc.wait() == 1
    assert re.fullmatch(hw.DATED + re.escape(f"Error while initializing clog open {sw.LOG_FILE}: "
                                             "no such file or directory\n"), proc.stderr), proc.stderr


def test_health_query_from_ostra_through_hubward(sandbox, certs):
    sw.start(sandbox, certs)
    sw.write_probe(sandbox, "disk", HEALTHY)
    sw.write_probe(sandbox, "bad", {"serviceName": "raid", "status": "Not Healthy", "children": None})
    hw.start(sandbox, certs, ostra=False)  # OSTRA and the directory are up already
    body, version, status, _ = hw.parse_curl(
        sandbox.run(hw.curl(certs, "/api/v1/hubward/gethealth", http="2", data='{"runId":1}'), timeout=30))
    assert (version, status) == ("2", 200)
    report = json.loads(body)
    assert report["health"] == "Unhealthy"
    assert sorted(s["serviceName"] for s in report["serviceHealth"]) == ["disk", "raid"]
    assert {s["serviceName"]: s["status"] for s in report["serviceHealth"]}["raid"] == "Not Healthy"

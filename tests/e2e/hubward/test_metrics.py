"""hubward's metrics page: requests by route and status, local service failures and call times, the
page on 127.0.0.1:65310 only, no client-sent text in it, and VORLIN_METRICS=off."""
import re
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "relay"))
from relay_env import RelayEnv  # noqa: E402
from harness import Sandbox  # noqa: E402
import hubward_env as hw  # noqa: E402
from metrics_page import page_of, samples, scrape  # noqa: E402

METRICS_PORT = 65310
SCAN = {"scannerrunid": 7}
SECRET = "/client-chosen-zq81"  # a path no route has: it must never reach the page


@pytest.fixture
def env(certs):
    sb = Sandbox()
    try:
        env = RelayEnv(sb, certs)
        env.reset()
        yield env
    finally:
        sb.close()


def connects(sb, host, port):
    def attempt():
        try:
            socket.create_connection((host, port), timeout=5).close()
            return True
        except ConnectionRefusedError:
            return False
    return sb.in_netns(attempt)


def test_page_counts_requests_failures_and_call_times_by_fixed_labels(env):
    assert env.post("/api/v1/startscanrun", body=SCAN).status == 200
    env.scanner.script(StartScannerHandler={"error": "scan already running"})
    assert env.post("/api/v1/startscanrun", body=SCAN).status == 400
    env.migration.stop()
    assert env.post("/api/v1/runstatus", body={"runId": 1}).status == 503
    assert env.post(SECRET, body=SCAN).status == 404
    assert env.post("/" + SECRET + "/../x", body=SCAN).status == 301

    head, page = page_of(scrape(env.sb, METRICS_PORT))
    assert head.startswith("HTTP/1.1 200 OK\n")
    assert "Content-Type: text/plain; version=0.0.4; charset=utf-8" in head
    got = samples(page)
    expected = {
        'hubward_http_requests_total{route="StartScannerRun",code="200"}': 1,
        'hubward_http_requests_total{route="StartScannerRun",code="400"}': 1,
        'hubward_http_requests_total{route="RunStatusHandler",code="503"}': 1,
        'hubward_http_requests_total{route="unmatched",code="404"}': 1,
        'hubward_http_requests_total{route="unmatched",code="301"}': 1,
        'hubward_http_requests_total{route="RunPolicyHandler",code="200"}': 0,
        'hubward_rpc_failures_total{service="migration",stage="dial"}': 1,
        'hubward_rpc_failures_total{service="migration",stage="call"}': 0,
        'hubward_rpc_failures_total{service="scanner",stage="dial"}': 0,
        'hubward_rpc_failures_total{service="scanner",stage="call"}': 1,
        'hubward_rpc_call_duration_seconds_count{service="scanner"}': 2,
        'hubward_rpc_call_duration_seconds_bucket{service="scanner",le="+Inf"}': 2,
        'hubward_rpc_call_duration_seconds_count{service="migration"}': 0,
    }
    assert {k: got.get(k) for k in expected} == expected
    # Every request was counted once, in the series of a fixed label set.
    assert sum(v for k, v in got.items() if k.startswith("hubward_http_requests_total")) == 5
    routes = {m.group(1) for m in re.finditer(r'route="([^"]*)"', page)}
    assert routes == {"unmatched", "MigrateAll", "RunPolicyHandler", "TierHandler", "ListVolumeHandler",
                      "StopRunHandler", "RunStatusHandler", "FileStatusHandler", "FileStatusHandlerSplit",
                      "TWVToOSTRAMigrationHandler", "UpdateAgentConfig", "CBVAttributeRemoveHandler",
                      "StartScannerRun", "StopScannerRun", "ScannerStatus", "PingEpoch", "GetHealth",
                      "GetTelemetry", "TelemetryOptInfo", "IsAlive", "GetPendingTasksCount",
                      "GetScannerResourcesCN"}
    assert "zq81" not in page and "client-chosen" not in page
    assert got["process_start_time_seconds"] > 1.6e9

    other = scrape(env.sb, METRICS_PORT, path=SECRET)
    assert other.stdout.startswith("HTTP/1.1 404 Not Found\n"), other.stdout


def test_page_is_on_loopback_only(env):
    # An address of the machine that is not loopback: the agent port answers on it, the page not.
    r = env.sb.run(["ip", "addr", "add", "192.0.2.10/32", "dev", "lo"])
    assert r.returncode == 0, r.stderr
    assert connects(env.sb, "192.0.2.10", 8000)
    assert not connects(env.sb, "192.0.2.10", METRICS_PORT)
    assert connects(env.sb, "127.0.0.1", METRICS_PORT)


def test_metrics_off_serves_no_page_and_the_agent_serves(sandbox, certs):
    hw.start(sandbox, certs, env={"VORLIN_METRICS": "off"})
    assert METRICS_PORT not in sandbox.listening_ports()
    body, _, status, _ = hw.parse_curl(sandbox.run(hw.curl(certs, "/nothing")))
    assert status == 404

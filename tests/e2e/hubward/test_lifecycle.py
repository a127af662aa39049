"""hubward as a process: start-up failures, the port, the log file, and the orderly stop on a signal."""
import re
import signal
import stat
import time

import pytest

import hubward_env as hw
from harness import program_path, wait_until


def test_listens_on_default_port_and_appends_to_its_log(sandbox, certs):
    hw.install(sandbox, certs)
    sandbox.write(hw.LOG_FILE, "earlier line\n", mode=0o600)
    hub = sandbox.start(["sh", "-c", 'umask 027; exec "$0"', program_path("hubward")], name="hubward")
    sandbox.wait_port(8000, proc=hub, timeout=30)
    line = hub.wait_output("^.*Starting https web server.*$").group(0)
    assert re.fullmatch(hw.DATED + "Starting https web server listening at port  8000", line)
    assert sandbox.read(hw.LOG_FILE).startswith("earlier line\n")
    assert hub.stop(signal.SIGINT) == 0


def test_new_log_file_gets_0666_less_umask(sandbox, certs):
    hw.install(sandbox, certs)
    hub = sandbox.start(["sh", "-c", 'umask 027; exec "$0"', program_path("hubward")], name="hubward")
    sandbox.wait_port(8000, proc=hub, timeout=30)
    assert stat.S_IMODE(sandbox.path(hw.LOG_FILE).stat().st_mode) == 0o640
    assert hub.stop() == 0


def test_missing_log_directory_ends_the_process_first(sandbox, certs):
    hub = hw.start(sandbox, certs, log_dir=False, wait=False)
    assert hub.wait() == 1
    assert re.fullmatch(hw.DATED + r"Error while initializing clog \S.*hubward\.log.*\n", hub.stderr), \
        hub.stderr
    assert not sandbox.path(hw.LOG_DIR).exists()
    assert hub.firewall.calls == []  # nothing after the log step ran


def test_port_in_use_ends_the_process_with_status_1(sandbox, certs):
    busy = sandbox.listen(8000)
    try:
        hub = hw.start(sandbox, certs, wait=False)
        assert hub.wait(15) == 1
        last = hub.stderr.rstrip("\n").splitlines()[-1]
        assert re.fullmatch(hw.DATED + r".*address already in use.*", last, re.I), hub.stderr
    finally:
        busy.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_at_once_when_only_idle_connections_remain(sandbox, certs, sig):
    hub = hw.start(sandbox, certs)
    idle = hw.tls_client(sandbox, certs)
    idle.sendall(b"POST /x HTTP/1.1\r\nHost: agent.test\r\nContent-Length: 0\r\n\r\n")
    assert idle.recv(4096).startswith(b"HTTP/1.1 404")
    started = time.monotonic()
    assert hub.stop(sig, timeout=5) == 0
    assert time.monotonic() - started < 5
    idle.close()
    log = sandbox.read(hw.LOG_FILE)
    # The stop's information line is below the initial level "Error": it is not written.
    assert "Received signal, stopping hubward" not in log


def wait_for_stop_to_begin(sandbox):
    """The stop closes the listener first: new connections are refused from then on."""
    wait_until(lambda: 8000 not in sandbox.listening_ports(), 10, "the stop to close the listener")


def test_stop_waits_for_a_request_in_progress_and_absorbs_a_second_signal(sandbox, certs):
    hub = hw.start(sandbox, certs)
    client = hw.tls_client(sandbox, certs)
    body = b'{"runId": 1, "pad": "x"}'
    client.sendall(b"POST /api/v1/none HTTP/1.1\r\nHost: agent.test\r\nContent-Type: application/json\r\n"
                   b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
    # The interim answer says the request is in progress: its head read, its body awaited.
    assert client.recv(4096) == b"HTTP/1.1 100 Continue\r\n\r\n"
    client.sendall(body[:10])
    hub.send_signal(signal.SIGTERM)
    wait_for_stop_to_begin(sandbox)
    hub.send_signal(signal.SIGTERM)
    hub.assert_stays_up(0.5)
    client.sendall(body[10:])
    reply = b""
    while hw.NOT_FOUND.encode() not in reply:
        chunk = client.recv(4096)
        assert chunk, reply
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 404")
    client.close()
    assert hub.wait(10) == 0


def test_stop_waits_for_a_relayed_request_over_http2(sandbox, certs):
    # A health service that accepts the relay and keeps it waiting until the test lets go.
    service = sandbox.listen(65301, host="::")
    service.settimeout(15)
    hub = hw.start(sandbox, certs)
    client = sandbox.start(hw.curl(certs, "/api/v1/hubward/gethealth", http="2", data='{"runId": 7}'),
                           name="curl")
    relay, _ = service.accept()
    hub.send_signal(signal.SIGTERM)
    wait_for_stop_to_begin(sandbox)
    hub.send_signal(signal.SIGTERM)
    hub.assert_stays_up(0.5)
    assert client.running()
    relay.close()  # the call fails, the handler answers, the stop can complete
    service.close()
    assert client.wait() == 0, client.stderr
    _, version, status, _ = hw.parse_curl(client)
    assert version == "2" and 500 <= status < 600, client.stdout
    assert hub.wait(10) == 0


def test_signal_before_the_wait_ends_the_process_by_default_action(sandbox, certs):
    # The firewall step runs before the signal wait; a zone query that never answers holds hubward there.
    hw.install(sandbox, certs)
    fw = sandbox.fake("/usr/bin/firewall-cmd")
    fw.on("--get-default-zone", stdout="public\n", wait_for=sandbox.scratch / "never")
    hub = sandbox.start([program_path("hubward")], name="hubward")
    wait_until(lambda: fw.calls, 10, "the firewall step")
    hub.send_signal(signal.SIGTERM)
    assert hub.wait() == -signal.SIGTERM
    assert "Received signal" not in sandbox.read(hw.LOG_FILE)

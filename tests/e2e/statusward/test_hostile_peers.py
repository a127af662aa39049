"""statusward against a burst of configuration updates, port texts hubward would refuse, half-sent
large RPC messages and probes that leave processes behind (the slow and large cases run in
bench/attack/statusward.sh)."""
import json
import os
import signal
import subprocess
import time

import statusward_env as sw  # first: it puts hubward's helpers on the path
import hubward_env as hw  # noqa: E402
import hostile_env as he  # noqa: E402
from harness import program_path, wait_until  # noqa: E402


def test_a_burst_of_port_moves_registers_the_newest_port_last_one_pass_at_a_time(sandbox, certs):
    ostra, proc = he.start(sandbox, certs, register_delay=0.3)
    assert he.registered_ports(ostra) == ["8000"]
    before = he.threads(proc.pid)
    peak = [before]
    ports = [str(9001 + i) for i in range(100)]
    assert he.update_burst(sandbox, ports, lambda: peak.append(he.threads(proc.pid))) == 0
    moved = he.registered_ports(ostra)[1:]
    # One pass at a time, each for the newest port when it starts: the updates that arrive while one
    # runs (0.3 s at the dashboard alone) share the next, so never one pass per update.
    assert 1 <= len(moved) <= 10, moved
    assert max(peak) <= before + 3, (before, max(peak))
    # The port registered last is the agent's own: pushing it again moves nothing.
    sw.rpc(sandbox, "UpdateAgentConfig", hw.config(agtport=moved[-1]))
    assert he.registered_ports(ostra)[1:] == moved


def test_port_texts_hubward_refuses_are_refused_and_an_empty_port_is_the_default(sandbox, certs):
    ostra, _ = he.start(sandbox, certs)
    for text in ["8000;id", "abc", "0", "8000\nHost: evil", "65536"]:
        assert sw.rpc(sandbox, "UpdateAgentConfig", hw.config(agtport=text))["HttpRespCode"] == 0
    refused = [m for level, m in sw.log_lines(sandbox) if "is not a decimal TCP port" in m]
    assert len(refused) == 5 and all(level == "error" for level, m in sw.log_lines(sandbox) if m in refused)
    # An empty port is hubward's 8000, already registered; it no longer stops later moves.
    sw.rpc(sandbox, "UpdateAgentConfig", hw.config(agtport=""))
    sw.rpc(sandbox, "UpdateAgentConfig", hw.config(agtport="9443"))
    assert he.registered_ports(ostra) == ["8000", "9443"]


def test_half_sent_large_messages_stay_within_the_read_budget(sandbox, certs):
    _, proc = he.start(sandbox, certs)
    held = [he.half_send(sandbox, 60 << 20) for _ in range(20)]
    open_ones = [s for s in held if s is not None and not he.closed_by_peer(s, timeout=0.5)]
    hwm_kib = int(next(line.split()[1] for line in open(f"/proc/{proc.pid}/status") if line.startswith("VmHWM:")))
    # A sanitizer build keeps freed memory in quarantine: its resident size says little.
    if "libasan" not in open(f"/proc/{proc.pid}/maps").read():
        assert hwm_kib < 300 * 1024, hwm_kib
    assert 1 <= len(open_ones) <= 8
    for s in held:
        if s is not None:
            s.close()
    # Still serving.
    assert sw.rpc(sandbox, "GetHealthHandler", {})["HttpRespCode"] == 500


def test_a_probe_leaves_nothing_running_after_its_query(sandbox, certs):
    he.start(sandbox, certs)
    he.install_leaving_probes(sandbox, children=200)
    try:
        reply = sw.rpc(sandbox, "GetHealthHandler", {})
        assert reply["HttpRespCode"] == 200
        wait_until(lambda: not he.leftovers(), 10, "the probes' leftovers gone")
    finally:
        for pid in he.leftovers():
            os.kill(pid, signal.SIGKILL)


def test_a_reader_gone_from_a_pipe_ends_no_program_by_sigpipe(sandbox, certs):
    # The cheapest real write to a peer that has gone: the start-up failure line on a standard error
    # whose reader has closed. Each program ends with its own status, not by SIGPIPE.
    hw.install(sandbox, certs, log_dir=False)
    for program in ("statusward", "hubward"):
        r, w = os.pipe()
        os.close(r)
        p = subprocess.Popen(sandbox.nsenter_argv([program_path(program)]), env=sandbox._env(None), cwd="/",
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w)
        os.close(w)
        assert p.wait(timeout=30) == 1, program


def test_a_dashboard_quoting_the_tokens_back_gets_none_of_them_into_the_log(sandbox, certs):
    gateway = he.EchoingGateway(sandbox, certs, 9543)
    try:
        he.start(sandbox, certs, record=hw.config(gatewayservers=["127.0.0.1:9543"]))
        sandbox.wait_file(sw.LOG_FILE, r"Dashboard responded with error while registering agent")
        # The start-up pass and the retry task's first one (at once) are both refused.
        wait_until(lambda: gateway.registrations == 2, 30, "the retry task's first pass")
        log = sandbox.read(sw.LOG_FILE)
        assert gateway.access not in log and gateway.refresh not in log
        refusals = [m for _, m in sw.log_lines(sandbox) if m.startswith("Dashboard responded with error")]
        assert refusals, log
        for line in refusals:
            assert "status code = 401" in line and "Authorization: [redacted]" in line, line
    finally:
        gateway.close()


def test_a_dashboard_answer_that_breaks_off_ends_the_pass_with_its_own_line(sandbox, certs):
    gateway = he.EchoingGateway(sandbox, certs, 9543, cut_body=True)
    try:
        he.start(sandbox, certs, record=hw.config(gatewayservers=["127.0.0.1:9543"]))
        sandbox.wait_file(sw.LOG_FILE, r"Error while reading dashboard response for agent localhost registration, err: ")
        # Not sent again as after no answer: one request for the start-up pass, one for the retry
        # task's first pass.
        wait_until(lambda: gateway.registrations == 2, 30, "the retry task's first pass")
        time.sleep(1)
        assert gateway.registrations == 2
        log = sandbox.read(sw.LOG_FILE)
        assert "Error sending request to PYRA" not in log
        assert gateway.access not in log and gateway.refresh not in log
    finally:
        gateway.close()

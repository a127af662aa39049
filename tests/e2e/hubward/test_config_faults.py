"""hubward's configuration path under faults: the local copy read while it is rewritten and after a
kill -9, updates that arrive together or whose client leaves half-way, a local service that accepts
and never answers, and an empty agent port."""
import json
import signal
import threading
import time

import pytest

import h2raw
import hubward_env as hw
from harness import wait_until
from test_config import DEBUG, SERVICES, messages, post, saved_copy, start, stubs, told

HAND_OFF_BOUND = 15  # seconds per local service, as the agent's README states
RESTARTING = "Agent port changed so hubward will be restarted..."


def record(port="8000", ident="agent-1", size=0):
    """The debug-level record with a port and an id (padded to `size` characters)."""
    return hw.config(agtport=port, loglvl="Debug", id=ident.ljust(size, "x"))


def body_file(sb, obj):
    """The record as a request body in a file (too long for a command line), for curl's @file."""
    text = json.dumps(obj)
    path = sb.scratch / f"body-{abs(hash(text))}.json"
    path.write_text(text)
    return "@" + str(path)


class CopyReader(threading.Thread):
    """Reads the local copy over and over until stopped, counting reads that are not a whole record."""

    def __init__(self, sb):
        super().__init__(daemon=True)
        self.path, self.polls, self.torn, self.running = sb.path(hw.CONFIG_COPY), 0, [], True

    def run(self):
        while self.running:
            self.polls += 1
            try:
                text = self.path.read_bytes()
            except FileNotFoundError:
                self.torn.append("missing")
                continue
            try:
                json.loads(text)
            except ValueError:
                self.torn.append(f"{len(text)} bytes, not JSON")

    def stop(self):
        self.running = False
        self.join(10)


def test_copy_is_never_read_half_written_nor_left_so_by_a_kill(sandbox, certs):
    stubs(sandbox)
    hub = start(sandbox, certs, DEBUG)
    # Records of very different lengths, so that a copy written in place would show torn reads.
    pushed = [record(ident=f"agent-{i}", size=200_000 if i % 2 else 0) for i in range(40)]
    reader = CopyReader(sandbox)
    reader.start()
    bodies = [body_file(sandbox, r) for r in pushed]
    for b in bodies:
        body, _, status, _ = post(sandbox, certs, b)
        assert (status, body) == (200, "")
    reader.stop()
    assert reader.polls > 100 and reader.torn == [], (reader.polls, reader.torn[:5])
    assert json.loads(saved_copy(sandbox)[0]) == pushed[-1]

    # Killed while pushes keep coming: the copy left behind is one of the records, whole.
    def keep_pushing():
        for b in bodies:
            sandbox.run(hw.curl(certs, "/api/v1/updateagentconfig", data=b), timeout=20)
    pusher = threading.Thread(target=keep_pushing, daemon=True)
    pusher.start()
    time.sleep(1.0)
    assert hub.stop(signal.SIGKILL) == -signal.SIGKILL
    pusher.join(60)
    text, mode = saved_copy(sandbox)
    assert json.loads(text) in pushed and mode == 0o600


def test_updates_arriving_together_are_applied_in_one_order_with_one_restart(sandbox, certs):
    services = stubs(sandbox)
    systemctl = sandbox.fake("systemctl")
    systemctl.on("restart brel-hubward.service", stdout="Job failed.\n", exit=1)
    start(sandbox, certs, DEBUG)
    ports = [str(9101 + i) for i in range(30)]
    started = time.time()
    answers = []
    threads = [threading.Thread(target=lambda p=p: answers.append(post(sandbox, certs, json.dumps(record(p)))[2]))
               for p in ports]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert answers == [200] * len(ports)
    assert time.time() - started < 10, "pushes took past the restart delay"

    # Every service heard the updates in one and the same order, and the copy holds the last of them.
    heard = told(services)
    assert sorted(heard["migration"]) == sorted(ports)
    assert heard["statusward"] == heard["migration"] and heard["telemetry"] == heard["migration"]
    last = heard["migration"][-1]
    assert json.loads(saved_copy(sandbox)[0])["Asi"]["agtport"] == last
    assert messages(sandbox).count(RESTARTING) == 1

    wait_until(lambda: systemctl.calls, 25, "the restart")
    time.sleep(2)
    assert systemctl.calls == [["restart", "brel-hubward.service"]]
    # The restart failed: hubward still serves on 8000 with the last port recorded; that port again
    # moves nothing, another one schedules a restart anew.
    post(sandbox, certs, json.dumps(record(last)))
    assert messages(sandbox).count(RESTARTING) == 1
    post(sandbox, certs, json.dumps(record("9444")))
    assert messages(sandbox).count(RESTARTING) == 2


@pytest.mark.parametrize("leaving", ["HTTP/1.1 client killed", "HTTP/2 stream reset"])
def test_update_runs_to_its_end_when_its_client_leaves_during_the_hand_off(sandbox, certs, leaving):
    services = stubs(sandbox)
    systemctl = sandbox.fake("systemctl")
    start(sandbox, certs, DEBUG)
    gate = services["migration"].gate()
    services["migration"].script(UpdateAgentConfig={"hold": gate.path})
    pushed = record("9100", ident="agent-cut")
    # OSTRA gone while the first service is being told.
    if leaving.startswith("HTTP/1.1"):
        client = sandbox.start(hw.curl(certs, "/api/v1/updateagentconfig", data=json.dumps(pushed)),
                               name="leaving-client")
        services["migration"].wait_calls(1)
        client.kill()
    else:
        h2 = h2raw.H2(sandbox, certs)
        sid = h2.request("/api/v1/updateagentconfig", body=json.dumps(pushed).encode())
        services["migration"].wait_calls(1)
        h2.reset(sid)
    time.sleep(0.5)
    gate.release()

    wait_until(lambda: told(services)["telemetry"] == ["9100"], 10, "the later services to be told")
    assert told(services) == {name: ["9100"] for name in SERVICES}
    wait_until(lambda: json.loads(saved_copy(sandbox)[0]) == pushed, 10, "the copy")
    assert RESTARTING in messages(sandbox)
    wait_until(lambda: systemctl.calls, 20, "the restart")
    # The record became current: the next update's report shows it as the old values.
    services["migration"].script()
    post(sandbox, certs, json.dumps(record("9100", ident="agent-next")))
    reports = [m for m in messages(sandbox, "info") if m.startswith("Agent config update values")]
    assert "2: Id = agent-cut -> agent-next, " in reports[-1], reports[-1][:400]


def test_a_stuck_local_service_is_skipped_at_start_up_and_on_update(sandbox, certs):
    services = stubs(sandbox)
    never = services["migration"].gate()  # never released: accepts the call, never answers
    services["migration"].script(UpdateAgentConfig={"hold": never.path})
    began = time.monotonic()
    hub = start(sandbox, certs, DEBUG, saved=False, wait=False)
    sandbox.wait_port(8000, proc=hub, timeout=HAND_OFF_BOUND + 30)
    assert HAND_OFF_BOUND - 1 < time.monotonic() - began < HAND_OFF_BOUND + 25
    skipped = ("Error occured while communicating with Migration rpc server no answer from localhost:65300 "
               f"within {HAND_OFF_BOUND}s; skipped")
    assert messages(sandbox, "error").count(skipped) == 1
    assert told(services)["statusward"] == ["8000"] and told(services)["telemetry"] == ["8000"]

    # A push meets the same service: answered once the bound has passed, the others told.
    began = time.monotonic()
    slow = hw.curl(certs, "/api/v1/updateagentconfig", data=json.dumps(record(ident="agent-2")),
                   extra=("--max-time", "40"))
    body, _, status, _ = hw.parse_curl(sandbox.run(slow, timeout=45))
    assert (status, body) == (200, "")
    assert HAND_OFF_BOUND - 1 < time.monotonic() - began < HAND_OFF_BOUND + 10
    assert messages(sandbox, "error").count(skipped) == 2
    assert told(services)["telemetry"] == ["8000", "8000"]
    assert json.loads(saved_copy(sandbox)[0])["Asi"]["id"] == "agent-2"


def test_empty_port_means_8000_for_the_firewall_and_the_restart(sandbox, certs):
    systemctl = sandbox.fake("systemctl")

    def firewall(fw):
        fw.on("--get-default-zone", stdout="public\n")
        fw.on("*--query-port=*", stdout="yes\n")
        return fw
    hub = start(sandbox, certs, hw.config(agtport="", loglvl="Debug"), firewall=firewall)
    assert "not a decimal TCP port" not in hub.stderr, hub.stderr
    assert hub.firewall.calls == [["--get-default-zone"], ["--zone=public", "--permanent", "--query-port=8000/tcp"]]
    # The default spelled out moves nothing; a new port restarts.
    post(sandbox, certs, json.dumps(record("8000")))
    assert RESTARTING not in messages(sandbox)
    body, _, status, _ = post(sandbox, certs, json.dumps(record("9100")))
    assert (status, body) == (200, "")
    assert messages(sandbox).count(RESTARTING) == 1
    wait_until(lambda: systemctl.calls, 20, "the restart")
    assert systemctl.calls == [["restart", "brel-hubward.service"]]

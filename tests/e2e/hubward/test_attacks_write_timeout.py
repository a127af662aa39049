"""hubward's stop against a client it cannot answer: a local service that never answers, or an HTTP/2
client that never opens its window. Neither holds the stop past the write timeout (a minute each)."""
import signal
import time

import h2raw
from attack_env import WRITE_TIMEOUT, env, hold_stop_calls  # noqa: F401


def test_answer_held_back_by_a_closed_window_does_not_hold_the_stop(env):
    hub, sb = env.hub, env.sb
    env.migration.script(RunStatusHandler={"reply": {"JsonBytes": "x" * 200_000}})
    h2 = h2raw.H2(sb, env.certs, settings={h2raw.SETTINGS_INITIAL_WINDOW_SIZE: 0})
    sid = h2.request("/api/v1/runstatus", body=b'{"runId": 5}')
    assert h2.wait_for(lambda kind, flags, s, payload: kind == h2raw.HEADERS and s == sid) is not None
    started = time.monotonic()
    hub.send_signal(signal.SIGTERM)
    # The client keeps its connection and reads, but never opens its window: the answer falls under
    # the write timeout, and the stop ends with it instead of waiting for the client.
    assert hub.wait(timeout=WRITE_TIMEOUT + 20) == 0
    assert time.monotonic() - started < WRITE_TIMEOUT + 15
    h2.close()


def test_stuck_service_does_not_hold_the_stop_past_the_write_timeout(env):
    hub, sb = env.hub, env.sb
    hold_stop_calls(env)
    client = sb.start(env.curl_argv("/api/v1/stopjob", body={"runId": 1}, extra=["--max-time", "100"]),
                      name="patient")
    env.migration.wait_calls(1)
    started = time.monotonic()
    hub.send_signal(signal.SIGTERM)
    assert hub.wait(timeout=WRITE_TIMEOUT + 20) == 0
    assert time.monotonic() - started < WRITE_TIMEOUT + 15
    client.wait(timeout=10)

"""hubward against hostile clients and a local service that never answers, each attack one that once
held the process's resources: what it leaves behind once it is over (descriptors, connections to the
local service), the memory it can make hubward buffer, and what an HPACK bomb costs."""
import ssl
from pathlib import Path

import h2raw
import hubward_env as hw
from attack_env import connections_to, cpu_seconds, descriptors, env, hold_stop_calls, rss_mb  # noqa: F401
from harness import wait_until


def test_clients_that_give_up_on_a_stuck_service_leave_nothing_behind(env):
    hub, sb = env.hub, env.sb
    hold_stop_calls(env)
    baseline = descriptors(hub.pid)
    n = 20
    clients = [sb.start(env.curl_argv("/api/v1/stopjob", body={"runId": i}, extra=["--max-time", "2"]),
                        name=f"gives-up-{i}") for i in range(n)]
    env.migration.wait_calls(n)
    for c in clients:
        c.wait(timeout=15)
    # Every relay has closed its connection to the service, and its client connection is gone.
    wait_until(lambda: connections_to(sb, 65300) == 0, 10, "hubward to close its RPC connections")
    wait_until(lambda: descriptors(hub.pid) <= baseline, 10, "hubward's descriptors back to the baseline")
    assert hub.stop(timeout=10) == 0


def test_reset_streams_end_their_relays(env):
    hub, sb = env.hub, env.sb
    hold_stop_calls(env)
    baseline = descriptors(hub.pid)
    h2 = h2raw.H2(sb, env.certs)
    n = 100
    for i in range(n):
        sid = h2.request("/api/v1/stopjob", body=b'{"runId": %d}' % i)
        h2.reset(sid)
    # A good request on the same connection is still answered, after the resets were read.
    good = h2.request("/api/v1/none")
    answered = h2.wait_for(lambda kind, flags, sid, payload: sid == good and flags & h2raw.END_STREAM)
    assert answered is not None
    wait_until(lambda: connections_to(sb, 65300) == 0, 10, "hubward to close its RPC connections")
    assert descriptors(hub.pid) <= baseline + 1  # the HTTP/2 connection itself
    h2.close()
    assert hub.stop(timeout=10) == 0


def test_bodies_buffered_at_once_stay_within_the_budget(env):
    hub, sb = env.hub, env.sb
    size = 60 << 20  # each under the 64 MiB cap of one body
    held = []
    answers = []
    for _ in range(8):
        tls = hw.tls_client(sb, env.certs)
        head = (f"POST /api/v1/stopjob HTTP/1.1\r\nHost: x\r\nContent-Length: {size + 1}\r\n\r\n").encode()
        tls.sendall(head)
        chunk = b"a" * (1 << 20)
        try:
            for _ in range(size >> 20):
                tls.sendall(chunk)
        except (ssl.SSLError, OSError):
            pass  # refused and closed mid-body
        held.append(tls)
    for tls in held:
        tls.settimeout(5)
        try:
            answers.append(tls.recv(4096))
        except (ssl.SSLError, OSError):  # socket.timeout included
            answers.append(b"")
    refused = [a for a in answers if a.startswith(b"HTTP/1.1 503 Service Unavailable")]
    # The 256 MiB budget holds four of these bodies; the other four are refused as they pass it.
    assert len(refused) >= 4, answers
    assert all(a.rstrip().endswith(b"too many request bodies in memory") for a in refused)
    # A sanitizer build keeps freed memory in quarantine: its resident size says little.
    sanitized = "libasan" in Path(f"/proc/{hub.pid}/maps").read_text()
    limit = 1200 if sanitized else 600
    assert rss_mb(hub.pid) < limit, f"{rss_mb(hub.pid):.0f} MB resident"
    for tls in held:
        tls.close()


def test_hpack_bomb_costs_little_before_the_431(env):
    hub, sb = env.hub, env.sb
    h2 = h2raw.H2(sb, env.certs)
    # The server's SETTINGS first: they allow the 1 MiB frame the bomb needs.
    assert h2.wait_for(lambda kind, flags, sid, payload: kind == h2raw.SETTINGS and not flags & h2raw.ACK)
    entry = h2raw.literal("x-bomb", "b" * 4000, indexed=True)  # enters the table as index 62
    refs = 1_000_000
    cpu_before = cpu_seconds(hub.pid)
    bomb = h2.request("/api/v1/none", extra=entry + b"\xbe" * refs)
    answer = h2.wait_for(lambda kind, flags, sid, payload: sid == bomb and kind in (h2raw.HEADERS, h2raw.RST_STREAM))
    # 4 GB of header list, decoded but not checked field by field: well under a second.
    used = cpu_seconds(hub.pid) - cpu_before
    assert used < 0.5, f"the bomb cost {used:.2f} s of CPU"
    assert answer is not None and answer[0] == h2raw.HEADERS
    assert b"\x03431" in answer[3][:6], answer[3][:20]  # :status 431, a literal
    # The connection's decoding state survived: the next stream is served.
    good = h2.request("/api/v1/none")
    assert h2.wait_for(lambda kind, flags, sid, payload: sid == good and flags & h2raw.END_STREAM) is not None
    h2.close()

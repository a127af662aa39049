"""The attacks (see run.sh). Each runs against a fresh hubward with every local service scripted, while
a good client sends one request every 20 ms on a keep-alive connection of its own."""
import http.client
import json
import random
import re
import ssl
import statistics
import sys
import threading
import time

import benchkit as bk
import h2raw
import hubward_env as hw
from attack_env import hold_stop_calls
from harness import SERVER_NAME, Sandbox
from relay_env import PORTS, RelayEnv

GOOD_P50_MS, PEAK_MB, SETTLE_S = 100, 1024, 75
WRITE_TIMEOUT = 60


class GoodClient(threading.Thread):
    """One keep-alive HTTP/1.1 connection asking for an unrouted path (answered by hubward alone)."""

    def __init__(self, env):
        super().__init__(daemon=True)
        self.env, self.latencies, self.failures, self.stop = env, [], 0, threading.Event()

    def run(self):
        client = bk.H1(self.env.sb, self.env.certs, timeout=10)
        while not self.stop.wait(0.02):
            t0 = time.monotonic()
            try:
                if client.request("POST", "/api/v1/none") != (404, hw.NOT_FOUND.encode()):
                    raise ConnectionError("not the unrouted answer")
                self.latencies.append((time.monotonic() - t0) * 1000)
            except (OSError, ssl.SSLError, ConnectionError, http.client.HTTPException):
                self.failures += 1


# --- the attacks: each takes the environment and returns what it holds open until the end ----------
def stuck_service_clients_give_up(env):
    """500 HTTP/1.1 clients relay to a service that never answers, and give up after 5 s."""
    hold_stop_calls(env)
    socks = []
    for i in range(500):
        tls = hw.tls_client(env.sb, env.certs)
        body = b'{"runId": %d}' % i
        tls.sendall(b"POST /api/v1/stopjob HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        socks.append(tls)
    time.sleep(5)
    for s in socks:
        s.close()
    return []


def reset_flood(env):
    """HEADERS+DATA then RST_STREAM on the stop path, 4,000 times over fresh connections."""
    hold_stop_calls(env)
    for _ in range(4):
        h2 = h2raw.H2(env.sb, env.certs)
        try:
            for i in range(1000):
                sid = h2.request("/api/v1/stopjob", body=b'{"runId": %d}' % i)
                h2.reset(sid)
        except (OSError, ssl.SSLError):
            pass  # the server ends a connection that resets too much
        h2.close()
    return []


def closed_window(env):
    """250 streams of 1 MiB answers to a client that stays, reads, and never opens its window: hubward
    must close the connection itself once the write timeout has passed."""
    env.migration.script(RunStatusHandler={"reply": {"JsonBytes": "x" * (1 << 20)}})
    h2 = h2raw.H2(env.sb, env.certs, settings={h2raw.SETTINGS_INITIAL_WINDOW_SIZE: 0})
    for _ in range(250):
        h2.request("/api/v1/runstatus", body=b'{"runId": 5}')
    h2.sock.settimeout(WRITE_TIMEOUT + 15)
    t0 = time.monotonic()
    h2.wait_for(lambda *frame: False)  # until the server ends the connection (or the time is up)
    if time.monotonic() - t0 >= WRITE_TIMEOUT + 14:
        raise AssertionError("the connection was still open past the write timeout")
    return [h2]


def body_hoard(env):
    """30 HTTP/1.1 connections each holding a body just under the 64 MiB cap, never finished."""
    held = []
    chunk = b"a" * (1 << 20)
    for _ in range(30):
        tls = hw.tls_client(env.sb, env.certs)
        tls.sendall(b"POST /api/v1/stopjob HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (64 << 20))
        try:
            for _ in range(63):
                tls.sendall(chunk)
        except (OSError, ssl.SSLError):
            pass
        held.append(tls)
    return held


def hpack_bomb(env):
    """Four connections, five 1 MB HEADERS frames each: one 4 KB table entry referenced a million times."""
    conns = []
    for _ in range(4):
        h2 = h2raw.H2(env.sb, env.certs)
        h2.wait_for(lambda kind, flags, sid, payload: kind == h2raw.SETTINGS and not flags & h2raw.ACK)
        conns.append(h2)
    entry = h2raw.literal("x-bomb", "b" * 4000, indexed=True)
    for h2 in conns:
        for i in range(5):
            h2.request("/api/v1/none", extra=(entry if i == 0 else b"") + b"\xbe" * 1_000_000)
    return conns


def idle_connections(env):
    """2,000 connections that finish the handshake and say nothing (held)."""
    return [hw.tls_client(env.sb, env.certs) for _ in range(2000)]


def slowloris(env):
    """300 connections sending a request head one byte a second (held)."""
    conns = [hw.tls_client(env.sb, env.certs) for _ in range(300)]
    head = b"POST /api/v1/none HTTP/1.1\r\nHost: x\r\nX-Slow: "
    for i in range(10):
        for c in conns:
            try:
                c.sendall(head[i:i + 1])
            except (OSError, ssl.SSLError):
                pass
        time.sleep(1)
    return conns


def ping_flood(env):
    """100,000 PINGs on one HTTP/2 connection (held)."""
    h2 = h2raw.H2(env.sb, env.certs)
    ping = h2raw.frame(0x6, 0, 0, b"\0" * 8)
    try:
        for _ in range(100):
            h2.send(ping * 1000)
    except (OSError, ssl.SSLError):
        pass
    return [h2]


def rapid_reset_unrouted(env):
    """HEADERS then RST_STREAM on an unrouted path, 10,000 times over fresh connections."""
    for _ in range(10):
        h2 = h2raw.H2(env.sb, env.certs)
        try:
            for _ in range(1000):
                h2.reset(h2.request("/api/v1/none"))
        except (OSError, ssl.SSLError):
            pass
        h2.close()
    return []


def continuation_flood(env):
    """One HEADERS without END_HEADERS, then CONTINUATION frames for ever (10 MB of them)."""
    h2 = h2raw.H2(env.sb, env.certs)
    h2.send(h2raw.frame(h2raw.HEADERS, 0, 1, h2raw.request_block("/api/v1/none")))
    cont = h2raw.frame(0x9, 0, 1, h2raw.literal("x-c", "c" * 1000))
    try:
        for _ in range(100):
            h2.send(cont * 100)
    except (OSError, ssl.SSLError):
        pass
    return [h2]


def settings_flood(env):
    """100,000 SETTINGS frames on one HTTP/2 connection (held)."""
    h2 = h2raw.H2(env.sb, env.certs)
    settings = h2raw.frame(h2raw.SETTINGS, 0, 0, b"\x00\x04\x00\x01\x00\x00")
    try:
        for _ in range(100):
            h2.send(settings * 1000)
    except (OSError, ssl.SSLError):
        pass
    return [h2]


def tls_refusals(env):
    """500 handshakes without a client certificate."""
    import ssl as _ssl
    ctx = _ssl.create_default_context(cafile=str(env.certs.ca))
    for _ in range(500):
        try:
            s = ctx.wrap_socket(env.sb.connect(8000), server_hostname=SERVER_NAME)
            s.recv(1)
            s.close()
        except (OSError, _ssl.SSLError):
            pass
    return []


def smuggling(env):
    """Requests with both Content-Length and Transfer-Encoding, doubled lengths and bare LFs, 200 each."""
    forms = [b"POST /api/v1/none HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             b"POST /api/v1/none HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
             b"POST /api/v1/none HTTP/1.1\nHost: x\nContent-Length: 0\n\n"]
    for _ in range(200):
        for form in forms:
            tls = hw.tls_client(env.sb, env.certs)
            tls.settimeout(5)
            try:
                tls.sendall(form)
                tls.recv(4096)
            except (OSError, ssl.SSLError):
                pass
            tls.close()
    return []


def many_connections(env):
    """5,000 connections opened at once (held, past what the descriptor limit may allow)."""
    conns = []
    for _ in range(5000):
        try:
            conns.append(env.sb.connect(8000, timeout=2))
        except OSError:
            break
    return conns


class BadService(threading.Thread):
    """A local service on `port`: for its i-th connection answer(i) gives (what it says in place of
    the CONNECT answer, the reply it sends once the call came or None, whether it then hangs up)."""

    def __init__(self, env, port, answer):
        super().__init__(daemon=True)
        self.listener, self.answer, self.conns = env.sb.listen(port), answer, set()

    def run(self):
        i = 0
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return  # closed
            self.conns.add(conn)
            threading.Thread(target=self.serve, args=(conn, *self.answer(i)), daemon=True).start()
            i += 1

    def serve(self, conn, head, reply, hang_up):
        try:
            conn.settimeout(WRITE_TIMEOUT)
            data = b""
            while b"\n\n" not in data and (chunk := conn.recv(4096)):
                data += chunk
            conn.sendall(head)
            if reply is not None:
                conn.recv(4096)  # the call
                conn.sendall(reply)
            while not hang_up and conn.recv(4096):  # held until hubward lets go
                pass
        except OSError:
            pass
        finally:
            self.conns.discard(conn)
            conn.close()

    def close(self):
        self.listener.close()
        for c in list(self.conns):
            c.close()


CONNECTED = b"HTTP/1.0 200 Connected to Go RPC\n\n"


def detail_of(body):
    try:
        return json.loads(body)["error"]["detail"]
    except (ValueError, KeyError, TypeError):
        return repr(body[:100])


def relay_against(env, answer, requests=1600, clients=8, slowest_s=2.0):
    """The migration agent replaced by BadService(answer); `clients` keep-alive connections ask
    /api/v1/runstatus `requests` times in all. Every answer must be hubward's 503 within slowest_s,
    and hubward's peak virtual size must not grow by anything near a gigabyte."""
    env.migration.stop()
    pid = env.hub.pid
    vm_peak = lambda: bk.status_kib(pid, "VmPeak") / 1024  # noqa: E731
    peak0 = vm_peak()
    service = BadService(env, PORTS["migration"], answer)
    service.start()
    statuses, slowest, details = {}, 0.0, set()

    def client():
        nonlocal slowest
        c = bk.H1(env.sb, env.certs, timeout=slowest_s + 10)
        for _ in range(requests // clients):
            t0 = time.monotonic()
            try:
                status, body = c.request("POST", "/api/v1/runstatus", b'{"runId": 1}')
                details.add(re.sub(r'".*"|\d+', "_", detail_of(body)))
            except (OSError, ssl.SSLError, http.client.HTTPException) as e:
                status = type(e).__name__
            slowest = max(slowest, time.monotonic() - t0)
            statuses[status] = statuses.get(status, 0) + 1
        c.close()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    service.close()
    grown = vm_peak() - peak0
    print(f"  answers {statuses}, slowest {slowest * 1000:.0f} ms, virtual peak +{grown:.0f} MiB", file=sys.stderr)
    for d in sorted(details):
        print(f"    {d}", file=sys.stderr)
    if set(statuses) != {503}:
        raise AssertionError(f"answers other than 503: {statuses}")
    if slowest > slowest_s:
        raise AssertionError(f"an answer took {slowest:.1f} s")
    if grown > 512:
        raise AssertionError(f"virtual peak grew by {grown:.0f} MiB")
    return []


def garbage_service(env):
    """The migration agent answers garbage: in place of the CONNECT answer (then hangs up), or as a
    whole reply message of random bytes after a proper CONNECT answer (then stays)."""
    rng = random.Random(7)

    def answer(i):
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 128)))
        if i % 2:
            return junk.replace(b"\n", b"") + b"\n\n", None, True
        return CONNECTED, bytes([len(junk)]) + junk, False
    return relay_against(env, answer)


def gigabyte_length_prefix(env):
    """The migration agent's reply announces a 1 GiB gob message (and sends 64 KiB of it, then stays)."""
    prefix = b"\xfc" + (1 << 30).to_bytes(4, "big")  # gob's unsigned form: minus the byte count, then big-endian
    return relay_against(env, lambda i: (CONNECTED, prefix + bytes(64 << 10), False))


ATTACKS = [stuck_service_clients_give_up, reset_flood, closed_window, body_hoard, hpack_bomb,
           idle_connections, slowloris, ping_flood, rapid_reset_unrouted, continuation_flood, settings_flood,
           tls_refusals, smuggling, many_connections, garbage_service, gigabyte_length_prefix]


def run(attack, certs):
    with Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        env = RelayEnv(sb, certs)
        env.reset()
        pid = env.hub.pid
        good = GoodClient(env)
        good.start()
        time.sleep(1)
        watch = bk.Watch(pid)
        why = ""
        try:
            held = attack(env)
        except AssertionError as e:
            held, why = [], str(e)
        during = len(good.latencies)
        attack_s = watch.elapsed()
        for h in held:
            h.close()
        settled = watch.settled(SETTLE_S)
        readings = watch.readings()
        good.stop.set()
        good.join()
        lat = good.latencies[:max(during, 1)] or [float("inf")]
        p50 = statistics.median(lat)
        p99 = sorted(lat)[int(len(lat) * 0.99) - 1 if len(lat) > 1 else 0]
        ok = p50 < GOOD_P50_MS and watch.sampler.peak_rss < PEAK_MB and settled and not why
        print(f"{attack.__name__:32} {attack_s:6.1f}s  {readings}"
              f"  good p50 {p50:.1f} p99 {p99:.1f} ms ({good.failures} failed)"
              f"  {'HELD' if ok else 'FAILED'}{': ' + why if why else ''}", flush=True)
        return ok


if __name__ == "__main__":
    bk.run_attacks(ATTACKS, run)

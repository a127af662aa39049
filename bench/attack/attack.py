"""The attacks (see run.sh). Each runs against a fresh hubward with every local service scripted, while
a good client sends one request every 20 ms on a keep-alive connection of its own."""
import ssl
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import h2raw
import hubward_env as hw
from attack_env import cpu_seconds, descriptors, hold_stop_calls, rss_mb
from harness import SERVER_NAME, Sandbox, make_certs, wait_until
from relay_env import RelayEnv

GOOD_P50_MS, PEAK_MB, SETTLE_S = 100, 1024, 75
WRITE_TIMEOUT = 60


class GoodClient(threading.Thread):
    """One keep-alive HTTP/1.1 connection asking for an unrouted path (answered by hubward alone)."""

    def __init__(self, env):
        super().__init__(daemon=True)
        self.env, self.latencies, self.failures, self.stop = env, [], 0, threading.Event()

    def connect(self):
        tls = hw.tls_client(self.env.sb, self.env.certs)
        tls.settimeout(10)
        return tls

    def run(self):
        req = f"POST /api/v1/none HTTP/1.1\r\nHost: {SERVER_NAME}\r\nContent-Length: 0\r\n\r\n".encode()
        tls = None
        while not self.stop.wait(0.02):
            t0 = time.monotonic()
            try:
                if tls is None:
                    tls = self.connect()
                tls.sendall(req)
                got = b""
                while not got.endswith(hw.NOT_FOUND.encode()):
                    chunk = tls.recv(4096)
                    if not chunk:
                        raise ConnectionError("closed")
                    got += chunk
                self.latencies.append((time.monotonic() - t0) * 1000)
            except (OSError, ssl.SSLError, ConnectionError):
                self.failures += 1
                tls = None


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_rss, self.peak_fds, self.stop = pid, 0.0, 0, threading.Event()

    def run(self):
        while not self.stop.wait(0.1):
            try:
                self.peak_rss = max(self.peak_rss, rss_mb(self.pid))
                self.peak_fds = max(self.peak_fds, descriptors(self.pid))
            except OSError:
                return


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


ATTACKS = [stuck_service_clients_give_up, reset_flood, closed_window, body_hoard, hpack_bomb,
           idle_connections, slowloris, ping_flood, rapid_reset_unrouted, continuation_flood, settings_flood,
           tls_refusals, smuggling, many_connections]


def run(attack, certs):
    sb = Sandbox(hosts={SERVER_NAME: "127.0.0.1"})
    try:
        env = RelayEnv(sb, certs)
        env.reset()
        pid = env.hub.pid
        good = GoodClient(env)
        good.start()
        time.sleep(1)
        base_fds, base_rss, cpu0 = descriptors(pid), rss_mb(pid), cpu_seconds(pid)
        sampler = Sampler(pid)
        sampler.peak_rss, sampler.peak_fds = base_rss, base_fds
        sampler.start()
        t0 = time.monotonic()
        why = ""
        try:
            held = attack(env)
        except AssertionError as e:
            held, why = [], str(e)
        during = len(good.latencies)
        attack_s = time.monotonic() - t0
        for h in held:
            h.close()
        settled = True
        try:
            wait_until(lambda: descriptors(pid) <= base_fds, SETTLE_S, "descriptors back to the baseline")
        except TimeoutError:
            settled = False
        sampler.stop.set()
        good.stop.set()
        good.join()
        lat = good.latencies[:max(during, 1)] or [float("inf")]
        p50 = statistics.median(lat)
        p99 = sorted(lat)[int(len(lat) * 0.99) - 1 if len(lat) > 1 else 0]
        ok = p50 < GOOD_P50_MS and sampler.peak_rss < PEAK_MB and settled and not why
        print(f"{attack.__name__:32} {attack_s:6.1f}s  fds {base_fds}->{sampler.peak_fds}->{descriptors(pid)}"
              f"  rss {base_rss:.0f}->{sampler.peak_rss:.0f} MB  cpu {cpu_seconds(pid) - cpu0:6.2f}s"
              f"  good p50 {p50:.1f} p99 {p99:.1f} ms ({good.failures} failed)"
              f"  {'HELD' if ok else 'FAILED'}{': ' + why if why else ''}", flush=True)
        return ok
    finally:
        sb.close()


def main():
    names = sys.argv[1:]
    chosen = [a for a in ATTACKS if not names or a.__name__ in names]
    with tempfile.TemporaryDirectory() as d:
        certs = make_certs(Path(d))
        results = [run(a, certs) for a in chosen]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()

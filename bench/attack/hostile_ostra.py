"""A hostile OSTRA (see hostile_ostra.sh): each case starts an agent in a fresh sandbox whose directory
names an OSTRA of our own making that answers the agent's configuration fetch the wrong way on
purpose. Each case prints its time, the agent's CPU, peak resident memory and descriptors, the lines
it logged about the fetch, and a verdict."""
import socket
import ssl
import sys
import threading
import time

import benchkit as bk
from benchkit import Sampler, cpu_seconds, descriptors, rss_mb
import hubward_env as hw
import statusward_env as sw
from harness import SERVER_NAME, Sandbox, directory, program_path, wait_until

OSTRA_PORT, PLAIN_PORT = hw.OSTRA_PORT, 9080
IDLE_MB = 16          # the agents' idle figure before this work, the higher of the two
PEAK_OVER_IDLE_MB = 64
CPU_PER_MINUTE_S = 1.0
WATCH_S = 20          # how long a slow case is watched (the agent's own limit is 300 s)
AGENTS = {"hubward": hw.LOG_FILE, "statusward": sw.LOG_FILE}


class HostileOstra:
    """OSTRA's port over TLS (the sandbox's server certificate) and a plain listener beside it that
    only counts who reaches it; `serve(conn, head)` answers each request its own way."""

    def __init__(self, sb, certs, serve):
        self.serve, self.plain_connections, self.stop = serve, 0, threading.Event()
        self.ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ctx.load_cert_chain(certs.server_cert, certs.server_key)
        self.tls_listener = sb.listen(OSTRA_PORT, "127.0.0.1")
        self.plain_listener = sb.listen(PLAIN_PORT, "127.0.0.1")
        for listener, handle in ((self.tls_listener, self.handle_tls), (self.plain_listener, self.handle_plain)):
            listener.settimeout(0.2)
            threading.Thread(target=self.accept, args=(listener, handle), daemon=True).start()

    def accept(self, listener, handle):
        while not self.stop.is_set():
            try:
                conn, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    def handle_plain(self, conn):
        self.plain_connections += 1
        conn.close()

    def handle_tls(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.serve(self, conn, head)
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def close(self):
        self.stop.set()
        self.tls_listener.close()
        self.plain_listener.close()


def send_forever(conn, piece, pause=0.0):
    while True:
        conn.sendall(piece)
        if pause:
            time.sleep(pause)


# --- the cases: how OSTRA answers, what the agent must have logged when the case is quick -----------
def redirect_to_http(ostra, conn, head):
    """307 to the same path over plain HTTP on the next port."""
    conn.sendall(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:%d%s\r\nContent-Length: 0\r\n\r\n"
                 % (PLAIN_PORT, hw.GETAGTCONF.encode()))


def gigabyte(ostra, conn, head):
    """200 announcing 1 GiB, then zeros for as long as the agent reads."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (1 << 30))
    send_forever(conn, bytes(1 << 16))


def gigabyte_chunked(ostra, conn, head):
    """200 with chunks of 64 KiB that never end."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    send_forever(conn, b"10000\r\n" + bytes(1 << 16) + b"\r\n")


def trickle(ostra, conn, head):
    """200 announcing 100 kB, then one byte a second."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    send_forever(conn, b" ", pause=1.0)


def silence(ostra, conn, head):
    """The request is read and never answered."""
    while conn.recv(4096):
        pass


CASES = [  # (answer, the log's words once the fetch has failed; None: it is still waiting at the end)
    (redirect_to_http, "refused: it leaves https"),
    (gigabyte, "over the limit of 16 MiB"),
    (gigabyte_chunked, "over the limit of 16 MiB"),
    (trickle, None),
    (silence, None),
]


def start_agent(sb, certs, agent):
    hw.install(sb, certs, ostra=False)
    if agent == "statusward":
        sb.mkdir(sw.LOG_DIR)
    directory.install(sb, certs, [f"127.0.0.1:{OSTRA_PORT}"])
    return sb.start([program_path(agent)], env={"LOGLEVEL": "debug"}, name=agent)


def fetch_lines(sb, agent):
    try:
        text = sb.read(AGENTS[agent])
    except OSError:
        return []
    text = text.decode(errors="replace") if isinstance(text, bytes) else text
    return [line for line in text.splitlines() if "agent configuration from OSTRA" in line]


def run(agent, case, words, certs):
    sb = Sandbox(hosts={SERVER_NAME: "127.0.0.1"})
    ostra = None
    try:
        ostra = HostileOstra(sb, certs, case)
        proc = start_agent(sb, certs, agent)
        pid = proc.pid
        wait_until(lambda: rss_mb(pid) > 0, 10, f"{agent} running")
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        sampler = Sampler(pid, 0.05)
        sampler.start()
        logged = lambda: any(words in line for line in fetch_lines(sb, agent))  # noqa: E731
        failed_in_time = True
        if words:
            try:
                wait_until(logged, 60, "the fetch's failure in the log")
            except TimeoutError:
                failed_in_time = False
            time.sleep(2)  # what follows the failure: the retry's wait, nothing more
        else:
            time.sleep(WATCH_S)
        took = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        fds = descriptors(pid)
        sampler.stop.set()
        lines = fetch_lines(sb, agent)
        cpu_per_minute = cpu * 60 / took
        # A quick case reads up to a cap's worth and stops: its CPU is that work, under a second in all.
        # A slow one waits: under a second a minute, or it spins.
        cpu_ok = cpu < CPU_PER_MINUTE_S if words else cpu_per_minute < CPU_PER_MINUTE_S
        ok = (failed_in_time and proc.running() and sampler.peak_rss < IDLE_MB + PEAK_OVER_IDLE_MB and cpu_ok
              and ostra.plain_connections == 0)
        print(f"{agent:10} {case.__name__:18} {took:5.1f}s  cpu {cpu:5.2f}s ({cpu_per_minute:4.2f} s/min)"
              f"  peak rss {sampler.peak_rss:5.1f} MiB  fds {sampler.peak_fds}->{fds}"
              f"  plain HTTP reached {ostra.plain_connections}x  {'HELD' if ok else 'FAILED'}", flush=True)
        for line in lines[-3:] or ["(nothing logged yet: the request's 300 s limit is still running)"]:
            print(f"    {line[:500]}", flush=True)
        return ok
    finally:
        if ostra:
            ostra.close()
        sb.close()


def main():
    agents = [a for a in AGENTS if a in sys.argv[1:]] or list(AGENTS)
    names = [n for n in sys.argv[1:] if n not in AGENTS]
    chosen = [(c, w) for c, w in CASES if not names or c.__name__ in names]
    with bk.temp_certs() as certs:
        results = [run(agent, case, words, certs) for agent in agents for case, words in chosen]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()

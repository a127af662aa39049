"""An OSTRA of our own making that answers the agents' configuration fetch the wrong way on purpose,
and an agent started against it in a sandbox (its directory names this OSTRA). Shared by the quick
end-to-end cases and the attack bench (bench/attack/hostile_ostra.sh)."""
import sys
import threading
import time
from pathlib import Path

_HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(_HERE.parent / "hubward"), str(_HERE.parent / "statusward")]
import hubward_env as hw  # noqa: E402
import statusward_env as sw  # noqa: E402
from harness import directory, program_path  # noqa: E402
from harness.tls_peer import TlsPeer, accept_each  # noqa: E402

OSTRA_PORT, PLAIN_PORT = hw.OSTRA_PORT, 9080
LOG_FILES = {"hubward": hw.LOG_FILE, "statusward": sw.LOG_FILE}


class HostileOstra:
    """OSTRA's port over TLS (the sandbox's server certificate) and a plain listener beside it that
    only counts who reaches it; `serve(ostra, conn, head)` answers each request its own way."""

    def __init__(self, sb, certs, serve):
        self.plain_connections = 0
        self.tls = TlsPeer(sb, certs, OSTRA_PORT, lambda conn, head: serve(self, conn, head))
        self.plain_listener = sb.listen(PLAIN_PORT, "127.0.0.1")
        self.plain_listener.settimeout(0.2)
        threading.Thread(target=accept_each, args=(self.plain_listener, self.tls.stop, self.handle_plain),
                         daemon=True).start()

    def handle_plain(self, conn):
        self.plain_connections += 1
        conn.close()

    def close(self):
        self.tls.close()
        self.plain_listener.close()


def send_forever(conn, piece, pause=0.0):
    while True:
        conn.sendall(piece)
        if pause:
            time.sleep(pause)


# --- the ways of answering ---------------------------------------------------------------------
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


def start_agent(sb, certs, agent):
    """The agent with its fixed files and a directory naming OSTRA's port (whatever answers there)."""
    hw.install(sb, certs, ostra=False)
    if agent == "statusward":
        sb.mkdir(sw.LOG_DIR)
    directory.install(sb, certs, [f"127.0.0.1:{OSTRA_PORT}"])
    return sb.start([program_path(agent)], env={"LOGLEVEL": "debug"}, name=agent)


def fetch_lines(sb, agent):
    """The agent's log lines about its configuration fetch."""
    try:
        text = sb.read(LOG_FILES[agent])
    except OSError:
        return []
    text = text.decode(errors="replace") if isinstance(text, bytes) else text
    return [line for line in text.splitlines() if "agent configuration from OSTRA" in line]

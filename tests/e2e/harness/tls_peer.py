"""A server of the tests' own on a sandbox port over TLS (the sandbox's server certificate, no client
certificate asked for), for peers that answer the agents the wrong way on purpose: each connection on
a thread of its own, its request head read, then handed to the peer's `answer(conn, data)`."""
import socket
import ssl
import threading


def read_head(conn):
    """What the client sent up to the blank line that ends the head, with whatever came with it; b""
    when it went away first."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return b""
        data += more
    return data


def accept_each(listener, stop, handle):
    """Hands each connection `listener` accepts to handle(conn) on a thread of its own until `stop` is
    set (the listener needs a timeout, so that the loop sees it)."""
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except (socket.timeout, OSError):
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


class TlsPeer:
    def __init__(self, sb, certs, port, answer):
        self.answer, self.stop = answer, threading.Event()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(str(certs.server_cert), str(certs.server_key))
        self.listener = sb.listen(port, "127.0.0.1")
        self.listener.settimeout(0.2)
        threading.Thread(target=accept_each, args=(self.listener, self.stop, self._handle), daemon=True).start()

    def _handle(self, raw):
        try:
            with self.ctx.wrap_socket(raw, server_side=True) as conn:
                data = read_head(conn)
                if data:
                    self.answer(conn, data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def close(self):
        self.stop.set()
        self.listener.close()

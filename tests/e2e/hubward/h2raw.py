"""A bare HTTP/2 client over hubward's TLS for the attack tests: frames are written by hand so that a
test can do what no well-behaved client does (reset at once, never open its window, send a header
block built of one table entry referenced again and again)."""
import ssl
import struct

from harness import SERVER_NAME

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x7, 0x8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
CANCEL = 0x8


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix; `first` holds the bits above the prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value, indexed=False):
    """A field with a new name: indexed (it enters the table) or not."""
    name, value = name.encode(), value.encode()
    head = b"\x40" if indexed else b"\x00"
    return head + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(path, method="POST", extra=b""):
    """A request header block of literals only (the server's decoding table stays as it was)."""
    return (literal(":method", method) + literal(":scheme", "https") + literal(":authority", SERVER_NAME)
            + literal(":path", path) + literal("content-type", "application/json") + extra)


class H2:
    """A TLS connection speaking HTTP/2, opened with our SETTINGS (`settings`: {id: value})."""

    def __init__(self, sb, certs, settings=None, port=8000):
        ctx = ssl.create_default_context(cafile=str(certs.ca))
        ctx.load_cert_chain(str(certs.client_cert), str(certs.client_key))
        ctx.set_alpn_protocols(["h2"])
        self.sock = ctx.wrap_socket(sb.connect(port), server_hostname=SERVER_NAME)
        assert self.sock.selected_alpn_protocol() == "h2"
        payload = b"".join(struct.pack(">HI", k, v) for k, v in (settings or {}).items())
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, payload))
        self.next_id = 1
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def request(self, path, body=b"", extra=b"", end=True):
        """HEADERS (and DATA with the body); returns the stream id."""
        sid, self.next_id = self.next_id, self.next_id + 2
        flags = END_HEADERS | (END_STREAM if end and not body else 0)
        out = frame(HEADERS, flags, sid, request_block(path, extra=extra))
        if body:
            out += frame(DATA, END_STREAM if end else 0, sid, body)
        self.send(out)
        return sid

    def reset(self, sid):
        self.send(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)))

    def read_frame(self):
        """(type, flags, stream, payload), acknowledging the server's SETTINGS; None at the end."""
        while True:
            while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
                try:
                    chunk = self.sock.recv(65536)
                except (ConnectionError, ssl.SSLError, OSError):
                    chunk = b""
                if not chunk:
                    return None
                self.buf += chunk
            n = int.from_bytes(self.buf[:3], "big")
            kind, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
            if kind == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0))
            return kind, flags, sid, payload

    def wait_for(self, predicate):
        """Reads frames until one satisfies predicate(kind, flags, stream, payload); returns it (None
        when the connection ends first)."""
        while True:
            f = self.read_frame()
            if f is None or predicate(*f):
                return f

    def close(self):
        self.sock.close()

"""What the sandboxed benches share: the end-to-end harness on the import path, throw-away
certificates, the build a program is taken from, what /proc tells of a process (descriptors, resident
memory, CPU), the instructions it executes over a window, a sampler, mutual-TLS clients for HTTP/1.1 and
HTTP/2 that give each answer's status, and the printing of tables and targets.

Importing this module puts tests/e2e and its helper folders first on sys.path, so a bench can then
import `harness`, `hubward_env`, `relay_env`, `statusward_env` and `h2raw` as the tests do.
"""
import contextlib
import ctypes
import http.client
import os
import re
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_E2E = ROOT / "tests/e2e"
sys.path[:0] = [str(_E2E), *(str(_E2E / d) for d in ("hubward", "relay", "statusward"))]

import h2raw  # noqa: E402
from attack_env import cpu_seconds, descriptors, rss_mb  # noqa: E402,F401  (the attack tests' readings)
from harness import SERVER_NAME, make_certs, wait_until  # noqa: E402


@contextlib.contextmanager
def temp_certs(prefix="vorlin-bench-certs-"):
    """A fresh set of test certificates, removed afterwards."""
    d = tempfile.mkdtemp(prefix=prefix)
    try:
        yield make_certs(Path(d))
    finally:
        shutil.rmtree(d, ignore_errors=True)


@contextlib.contextmanager
def programs_from(bin_dir):
    """The harness takes the programs it starts from this build directory until the block ends (a
    second build, the reference, measured side by side with the first)."""
    before = os.environ.get("VORLIN_BIN_DIR")
    os.environ["VORLIN_BIN_DIR"] = str(bin_dir)
    try:
        yield
    finally:
        if before is None:
            del os.environ["VORLIN_BIN_DIR"]
        else:
            os.environ["VORLIN_BIN_DIR"] = before


# --- instructions a process executes --------------------------------------------------------------
# Hardware counters are missing on virtual machines without a PMU (perf stat says "<not supported>"),
# so the count comes from callgrind: the same user-space instructions on any machine, the same figure
# run after run. The program runs some fifty times slower under it, so it is counted in a process of
# its own over a fixed number of requests, never in the timed runs.
def callgrind(sb, name):
    """The wrapper that starts a program under callgrind with counting off until a window opens."""
    return ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--dump-line=no",
            f"--callgrind-out-file={sb.scratch}/{name}.callgrind.%p"]


@contextlib.contextmanager
def counted(sb, proc):
    """Counts the instructions `proc` (started under callgrind()) executes while the block runs;
    the number is in the yielded list once the block has ended."""
    def control(*args):
        r = sb.run(["callgrind_control", *args, str(proc.pid)], timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"callgrind_control {' '.join(args)}: {r.stdout}{r.stderr}")

    before = set(sb.scratch.glob(f"*.callgrind.{proc.pid}*"))
    control("--zero")
    control("--instr=on")
    box = []
    yield box
    control("--dump")
    control("--instr=off")
    dumps = set(sb.scratch.glob(f"*.callgrind.{proc.pid}*")) - before
    totals = [int(m.group(1)) for d in dumps if (m := re.search(r"^totals: (\d+)", d.read_text(), re.M))]
    if len(totals) != 1:
        raise RuntimeError(f"expected one callgrind dump of process {proc.pid}, found {sorted(dumps)}")
    box.append(totals[0])


def per_request(sb, proc, load, n):
    """What one request costs `proc` (under callgrind()) in instructions: load(k) sends k requests,
    once n and once 2n; what one more request costs is the difference over n, so that what every load
    pays once (its connections, their handshakes) drops out."""
    counts = []
    for k in (n, 2 * n):
        with counted(sb, proc) as box:
            load(k)
        counts.append(box[0])
    return (counts[1] - counts[0]) / n


# --- what /proc tells of a process ----------------------------------------------------------------
def status_kib(pid, key):
    """A figure of /proc/<pid>/status given in KiB (VmRSS, VmPeak, ...)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def memory_kib(pid):
    """(resident, peak resident, resident not backed by files, proportional share) in KiB."""
    fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    rollup = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:])
    kib = lambda table, key: int(table[key].split()[0])  # noqa: E731
    return kib(fields, "VmRSS"), kib(fields, "VmHWM"), kib(fields, "RssAnon"), kib(rollup, "Pss")


class Sampler(threading.Thread):
    """Reads a process's descriptors and resident memory every `every` seconds until stop is set:
    the peaks, and each sample as (seconds since the start, descriptors, MiB) in `samples`."""

    def __init__(self, pid, every):
        super().__init__(daemon=True)
        self.pid, self.every, self.stop = pid, every, threading.Event()
        self.t0 = time.monotonic()
        self.samples = []
        self.peak_fds, self.peak_rss = 0, 0.0
        self.sample()

    def sample(self):
        fds, rss = descriptors(self.pid), rss_mb(self.pid)
        self.samples.append((time.monotonic() - self.t0, fds, rss))
        self.peak_fds, self.peak_rss = max(self.peak_fds, fds), max(self.peak_rss, rss)

    def run(self):
        while not self.stop.wait(self.every):
            try:
                self.sample()
            except OSError:  # the process is gone; whoever waits on it reports that
                return


class Watch:
    """What an attack does to a process: its descriptors, resident memory and CPU when the attack
    starts, their peaks (sampled every 0.1 s) and the time the attack takes."""

    def __init__(self, pid):
        self.pid = pid
        self.fds, self.rss, self.cpu = descriptors(pid), rss_mb(pid), cpu_seconds(pid)
        self.sampler = Sampler(pid, 0.1)
        self.sampler.start()
        self.t0 = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.t0

    def settled(self, timeout):
        """Whether the descriptors fall back to where they were within `timeout` seconds."""
        try:
            wait_until(lambda: descriptors(self.pid) <= self.fds, timeout, "descriptors back to the baseline")
            return True
        except TimeoutError:
            return False

    def readings(self):
        """Stops the sampling; "fds start->peak->now  rss start->peak MB  cpu S" for the attack's line."""
        self.sampler.stop.set()
        return (f"fds {self.fds}->{self.sampler.peak_fds}->{descriptors(self.pid)}"
                f"  rss {self.rss:.0f}->{self.sampler.peak_rss:.0f} MB  cpu {cpu_seconds(self.pid) - self.cpu:6.2f}s")


def run_attacks(attacks, run):
    """Runs the attacks named on the command line (every one when none is), each as run(attack, certs)
    giving whether it held, and ends the process with 0 only when all held."""
    names = sys.argv[1:]
    chosen = [a for a in attacks if not names or a.__name__ in names]
    with temp_certs() as certs:
        results = [run(a, certs) for a in chosen]
    sys.exit(0 if all(results) else 1)


# --- figures --------------------------------------------------------------------------------------
def percentile(values, q):
    """The q-quantile (0..1) of the values by rank, inf when there are none."""
    if not values:
        return float("inf")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def row(cells, widths):
    """A table line: the first cell left-aligned, the others right-aligned, one space apart."""
    first, *rest = cells
    return " ".join([f"{first:{widths[0]}}", *(f"{c:>{w}}" for c, w in zip(rest, widths[1:]))])


def target(what, ok, note=""):
    """Prints "target: <what>: met" (or MISSED) and returns ok."""
    print(f"target: {what}: {'met' if ok else 'MISSED'}" + (f" {note}" if note else ""))
    return ok


# --- clients --------------------------------------------------------------------------------------
def client_context(certs, alpn):
    ctx = ssl.create_default_context(cafile=str(certs.ca))
    ctx.load_cert_chain(str(certs.client_cert), str(certs.client_key))
    ctx.set_alpn_protocols([alpn])
    return ctx


class _SandboxHTTPS(http.client.HTTPSConnection):
    def __init__(self, sb, ctx, port, timeout):
        super().__init__(SERVER_NAME, port, context=ctx, timeout=timeout)
        self.sb = sb

    def connect(self):
        raw = self.sb.connect(self.port, timeout=self.timeout)
        # A request's head and body go out in two writes: without this the second waits for the
        # server's delayed acknowledgement.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = self._context.wrap_socket(raw, server_hostname=SERVER_NAME)


class H1:
    """One keep-alive HTTP/1.1 connection to hubward in the sandbox. request() gives (status, body) and
    raises OSError (or ssl.SSLError, http.client.HTTPException) when the exchange breaks; the next
    request then opens a new connection."""
    protocol = "1.1"

    def __init__(self, sb, certs, port=8000, timeout=30):
        self.conn = _SandboxHTTPS(sb, client_context(certs, "http/1.1"), port, timeout)

    def request(self, method, path, body=b""):
        try:
            self.conn.request(method, path, body=body or None)
            r = self.conn.getresponse()
            return r.status, r.read()
        except BaseException:
            self.conn.close()
            raise

    def close(self):
        self.conn.close()


class _NV(ctypes.Structure):
    _fields_ = [("name", ctypes.POINTER(ctypes.c_uint8)), ("value", ctypes.POINTER(ctypes.c_uint8)),
                ("namelen", ctypes.c_size_t), ("valuelen", ctypes.c_size_t), ("flags", ctypes.c_uint8)]


class _Inflater:
    """HPACK decoding through the system's nghttp2 library: the server's answers may use Huffman codes
    and its dynamic table, which the bare framing helpers leave alone."""
    _lib = None

    def __init__(self):
        if _Inflater._lib is None:
            lib = ctypes.CDLL("libnghttp2.so.14")
            lib.nghttp2_hd_inflate_new.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
            lib.nghttp2_hd_inflate_hd2.restype = ctypes.c_ssize_t
            lib.nghttp2_hd_inflate_hd2.argtypes = [ctypes.c_void_p, ctypes.POINTER(_NV), ctypes.POINTER(ctypes.c_int),
                                                   ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
            lib.nghttp2_hd_inflate_end_headers.argtypes = [ctypes.c_void_p]
            lib.nghttp2_hd_inflate_del.argtypes = [ctypes.c_void_p]
            _Inflater._lib = lib
        self.ptr = ctypes.c_void_p()
        if self._lib.nghttp2_hd_inflate_new(ctypes.byref(self.ptr)) != 0:
            raise MemoryError("nghttp2_hd_inflate_new")

    def decode(self, block):
        fields, nv, flags, off = [], _NV(), ctypes.c_int(), 0
        while True:
            rest = block[off:]
            n = self._lib.nghttp2_hd_inflate_hd2(self.ptr, ctypes.byref(nv), ctypes.byref(flags), rest, len(rest), 1)
            if n < 0:
                raise ConnectionError(f"HPACK decoding failed ({n})")
            off += n
            if flags.value & 0x2:  # a field emitted
                fields.append((ctypes.string_at(nv.name, nv.namelen), ctypes.string_at(nv.value, nv.valuelen)))
            if flags.value & 0x1:  # the block is complete
                self._lib.nghttp2_hd_inflate_end_headers(self.ptr)
                return fields
            if not flags.value & 0x2 and off >= len(block):
                raise ConnectionError("HPACK block cut short")

    def __del__(self):
        if self.ptr:
            self._lib.nghttp2_hd_inflate_del(self.ptr)


class H2:
    """One HTTP/2 connection to hubward in the sandbox, one stream at a time. request() gives (status,
    body) and raises like H1's; the next request then opens a new connection."""
    protocol = "2"
    PADDED, PRIORITY, CONTINUATION, PING = 0x8, 0x20, 0x9, 0x6

    def __init__(self, sb, certs, port=8000, timeout=30):
        self.sb, self.certs, self.port, self.timeout = sb, certs, port, timeout
        self.conn = None

    def _open(self):
        self.conn = h2raw.H2(self.sb, self.certs, port=self.port)
        self.conn.sock.settimeout(self.timeout)
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # window credit, then the next request
        self.hpack = _Inflater()
        self.sid = 1

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _frame(self):
        f = self.conn.read_frame()
        if f is None:
            raise ConnectionError("the server ended the connection")
        kind, flags, sid, payload = f
        if kind in (h2raw.HEADERS, h2raw.DATA) and flags & self.PADDED:
            payload = payload[1:len(payload) - payload[0]]
        if kind == h2raw.HEADERS and flags & self.PRIORITY:
            payload = payload[5:]
        return kind, flags, sid, payload

    def request(self, method, path, body=b""):
        try:
            if self.conn is None:
                self._open()
            return self._exchange(method, path, body)
        except BaseException:
            self.close()
            raise

    def _exchange(self, method, path, body):
        sid, self.sid = self.sid, self.sid + 2
        c = self.conn
        head = h2raw.frame(h2raw.HEADERS, h2raw.END_HEADERS | (0 if body else h2raw.END_STREAM), sid,
                           h2raw.request_block(path, method=method))
        c.send(head + (h2raw.frame(h2raw.DATA, h2raw.END_STREAM, sid, body) if body else b""))
        status, data = None, b""
        while True:
            kind, flags, fsid, payload = self._frame()
            if kind == h2raw.HEADERS:
                block = payload
                while not flags & h2raw.END_HEADERS:
                    k2, flags2, _, more = self._frame()
                    if k2 != self.CONTINUATION:
                        raise ConnectionError("header block interrupted")
                    block, flags = block + more, flags | (flags2 & h2raw.END_HEADERS)
                fields = dict(self.hpack.decode(block))  # every block, to keep the table in step
                if fsid == sid and status is None:
                    status = int(fields[b":status"])
            elif kind == h2raw.DATA and fsid == sid:
                data += payload
                if payload:  # the bodies are small: give the credit back at once
                    credit = struct.pack(">I", len(payload))
                    c.send(h2raw.frame(h2raw.WINDOW_UPDATE, 0, 0, credit) + h2raw.frame(h2raw.WINDOW_UPDATE, 0, sid, credit))
            elif kind == h2raw.RST_STREAM and fsid == sid:
                raise ConnectionError(f"stream reset ({int.from_bytes(payload, 'big')})")
            elif kind == self.PING and not flags & h2raw.ACK:
                c.send(h2raw.frame(self.PING, h2raw.ACK, 0, payload))
            elif kind == h2raw.GOAWAY and int.from_bytes(payload[:4], "big") & 0x7FFFFFFF < sid:
                raise ConnectionError("GOAWAY before the stream")
            if fsid == sid and kind in (h2raw.HEADERS, h2raw.DATA) and flags & h2raw.END_STREAM:
                if status is None:
                    raise ConnectionError("stream ended without a status")
                return status, data

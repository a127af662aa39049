"""Hostile directories (see directory.sh). hubward starts in a sandbox whose directory, on ports 636 and
389, misbehaves one way per case; the agent is watched through its first discovery attempt: wall
time, CPU, peak resident memory, descriptors, whether it is still running, and what it logged, with
a verdict (alive, under 1 s of CPU per minute, peak memory under 64 MiB, the bind password nowhere
in its log or standard error, the failure logged)."""
import socket
import ssl
import sys
import threading
import time

import benchkit as bk
from benchkit import cpu_seconds, descriptors
import hubward_env as hw
from harness import Sandbox, directory, program_path

PASSWORD = "pw-bench-" + "7f3a9c0d"
HUGE = 100 * 1000 * 1000
CPU_PER_MINUTE, PEAK_MIB = 1.0, 64


# --- LDAP as the cases need it: one message off a stream, a result written back -------------------
def read_message(conn):
    """One whole BER element from `conn` (bytes), or None when the peer is gone."""
    buf = b""
    try:
        while True:
            if len(buf) >= 2:
                first = buf[1]
                if first < 0x80:
                    head, length = 2, first
                else:
                    n = first & 0x7F
                    head = 2 + n
                    length = int.from_bytes(buf[2:head], "big") if len(buf) >= head else None
                if length is not None and len(buf) >= head + length:
                    return buf[:head + length]
            chunk = conn.recv(65536)
            if not chunk:
                return None
            buf += chunk
    except (OSError, ssl.SSLError):
        return None


def tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x84]) + n.to_bytes(4, "big")
    return bytes([tag]) + length + content


def message_id(msg):
    head = 2 if msg[1] < 0x80 else 2 + (msg[1] & 0x7F)
    n = msg[head + 1]
    return int.from_bytes(msg[head + 2:head + 2 + n], "big")


def result(msg_id, op, code, diagnostic=b""):
    body = tlv(0x0A, bytes([code])) + tlv(0x04, b"") + tlv(0x04, diagnostic)
    return tlv(0x30, tlv(0x02, bytes([msg_id])) + tlv(op, body))


# --- the cases: each serves one accepted connection ------------------------------------------------
def silent(conn, tls, stop):
    """Accepts and never speaks."""
    stop.wait()


def reset(conn, tls, stop):
    """Resets every connection at once."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()


def echo_password(conn, tls, stop):
    """Refuses the bind, quoting the whole request (password and all) in its diagnostic text."""
    s = tls.wrap_socket(conn, server_side=True)
    bind = read_message(s)
    if bind:
        s.sendall(result(message_id(bind), 0x61, 49, b"invalid credentials: " + bind + b"." * 6000 + bind))
    stop.wait(5)


def huge_value(conn, tls, stop):
    """Accepts the bind, then answers the search with a 100 MB entry, sent in full."""
    s = tls.wrap_socket(conn, server_side=True)
    bind = read_message(s)
    if not bind:
        return
    s.sendall(result(message_id(bind), 0x61, 0))
    if not read_message(s):
        return
    try:
        s.sendall(b"\x30\x84" + HUGE.to_bytes(4, "big"))
        chunk = b"[" * (1 << 20)
        for _ in range(HUGE // len(chunk)):
            s.sendall(chunk)
    except (OSError, ssl.SSLError):
        pass


CASES = [(silent, 75), (reset, 8), (echo_password, 8), (huge_value, 10)]


class HostileDirectory:
    def __init__(self, sb, certs, script):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(certs.server_cert, certs.server_key)
        self.script, self.stop, self.accepted = script, threading.Event(), 0
        self.listeners = [sb.listen(636), sb.listen(389)]
        for lsock in self.listeners:
            threading.Thread(target=self._accept, args=(lsock,), daemon=True).start()

    def _accept(self, lsock):
        while not self.stop.is_set():
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.script(conn, self.tls, self.stop)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def close(self):
        self.stop.set()
        for lsock in self.listeners:
            lsock.close()


def run_case(script, seconds):
    with bk.temp_certs() as certs, Sandbox() as sb:
        hw.install(sb, certs, ostra=False)
        sb.write(directory.YRD_CONF, f"yrd.server-name={directory.SERVER_HOST}\n"
                 "yrd.server-context=OU=srv.O=corp\nbase.tree-name=TREE1\n")
        cred = sb.fake(directory.CRED_TOOL, default_exit=1)
        cred.on("username", stdout=directory.PROXY_USER + "\n")
        cred.on("password", stdout=PASSWORD + "\n")
        hostile = HostileDirectory(sb, certs, script)
        t0 = time.monotonic()
        proc = sb.start([program_path("hubward")], name="hubward")
        pid = proc.pid
        time.sleep(0.5)
        cpu0, fds, peak = cpu_seconds(pid), 0, 0
        while time.monotonic() - t0 < seconds and proc.running():
            fds = max(fds, descriptors(pid))
            peak = max(peak, bk.status_kib(pid, "VmHWM"))
            time.sleep(0.5)
        alive = proc.running()
        cpu = cpu_seconds(pid) - cpu0 if alive else float("nan")
        took = time.monotonic() - t0
        log = sb.read(hw.LOG_FILE) if sb.path(hw.LOG_FILE).exists() else ""
        stderr = proc.stderr
        hostile.close()
        lines = [ln for ln in log.splitlines() if "Directory" in ln or "Unable to fetch" in ln]
        leaked = PASSWORD in log or PASSWORD in (stderr or "")
        logged_failure = any("Unable to fetch OSTRA configuration" in ln or "gave no answer" in ln for ln in lines)
        problems = []
        if not alive:
            problems.append(f"exited ({proc.returncode})")
        if alive and cpu > CPU_PER_MINUTE * took / 60:
            problems.append(f"{cpu:.2f} s of CPU in {took:.0f} s")
        if peak / 1024 > PEAK_MIB:
            problems.append(f"peak {peak / 1024:.1f} MiB")
        if leaked:
            problems.append("the password is in the log")
        if not logged_failure:
            problems.append("no failure logged")
        print(f"\n== {script.__name__}: {script.__doc__.strip()}")
        print(f"   time {took:5.1f} s   CPU {cpu:5.2f} s   peak RSS {peak / 1024:5.1f} MiB   fds {fds:3d}   "
              f"alive {alive}   connections {hostile.accepted}")
        for ln in lines[:4]:
            print("   log:", ln[:240] + (" ..." if len(ln) > 240 else ""))
        print("   verdict:", "PASS" if not problems else "FAIL: " + "; ".join(problems))
        proc.kill()
        return not problems


def main(names):
    chosen = [(s, t) for s, t in CASES if not names or s.__name__ in names]
    ok = all([run_case(s, t) for s, t in chosen])
    print("\nall cases held" if ok else "\nsome cases failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

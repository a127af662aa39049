"""statusward under hostile peers and local faults, shared by the end-to-end tests and the attack
bench: statusward started with a dashboard that takes registrations slowly, a burst of configuration
updates over Go's net/rpc, half-sent large RPC messages, and a probe that leaves processes behind."""
import base64
import json
import os
import socket
import time
from pathlib import Path

import statusward_env as sw  # first: it puts hubward's helpers on the path
import hubward_env as hw  # noqa: E402
from harness.tls_peer import TlsPeer

REGISTER = sw.REGISTER
HOST = "agent.test"  # the server certificate's name: what registrations carry before ":port"
start = sw.start_with_tokens


def registered_ports(ostra):
    """The agent port of each registration the dashboard took, in order."""
    return [json.loads(r["body"])["host"].rsplit(":", 1)[1] for r in ostra.requests() if r["path"] == REGISTER]


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def update_burst(sb, ports, sample=None):
    """One UpdateAgentConfig per port, all at once from one Go client (a connection each); waits for
    every reply. sample() is called every 20 ms meanwhile. Returns the client's exit status."""
    argv = sw.rpc_argv("UpdateAgentConfig", hw.CONFIG) + [",".join(ports)]
    proc = sb.start(argv, name="update-burst")
    while proc.running():
        if sample:
            sample()
        time.sleep(0.02)
    return proc.wait()


def gob_length(n):
    """The length prefix of a gob message of n bytes (n >= 128)."""
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([256 - len(body)]) + body


def half_send(sb, size, chunk=1 << 20):
    """A connection that did the RPC handshake and sent all but the last byte of one `size`-byte
    message; None when statusward closed it first (the read budget)."""
    s = sb.connect(sw.RPC_PORT)
    s.sendall(b"CONNECT /_goRPC_ HTTP/1.0\n\n")
    s.recv(64)
    try:
        s.sendall(gob_length(size))
        zeros = bytes(chunk)
        left = size - 1
        while left > 0:
            s.sendall(zeros[:min(chunk, left)])
            left -= min(chunk, left)
        return s
    except OSError:
        s.close()
        return None


def closed_by_peer(s, timeout=5):
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


LEAVER_ARG = "299.5"  # the leftover sleepers' argument, to find them by


def install_leaving_probes(sb, children=1000):
    """Two probes that report Healthy and leave processes behind: one starts a sleeper in a session of
    its own, the other `children` sleepers with their output closed, then both exit 0."""
    sb.write(f"{sw.PROBE_DIR}/setsid_leaver",
             "#!/bin/sh\nsetsid sleep %s >/dev/null 2>&1 &\n"
             "echo '{\"serviceName\":\"setsid\",\"status\":\"Healthy\"}'\n" % LEAVER_ARG, mode=0o755)
    sb.write(f"{sw.PROBE_DIR}/many_leaver",
             "#!/bin/sh\ni=0\nwhile [ $i -lt %d ]; do sleep %s >/dev/null 2>&1 & i=$((i+1)); done\n"
             "echo '{\"serviceName\":\"many\",\"status\":\"Healthy\"}'\n" % (children, LEAVER_ARG), mode=0o755)


def leftovers():
    """Pids of the leaving probes' sleepers still alive on this host."""
    found = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            argv = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and argv[0].endswith(b"sleep") and argv[1] == LEAVER_ARG.encode():
            found.append(int(d.name))
    return found


def _jwt(kind):
    seg = lambda obj: base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()  # noqa: E731
    return f"{seg({'alg': 'HS256'})}.{seg({'typ': kind, 'exp': int(time.time()) + 3600})}.c2ln"


class EchoingGateway:
    """A token service and dashboard of our own on 127.0.0.1:`port` in the sandbox, over TLS with the
    server certificate: a login gets a fresh pair of tokens, and a registration is refused with 401
    and a body that quotes every request header back, Authorization included. cut_body: the refusal's
    body breaks off (its declared length is never sent) and the connection closes."""

    def __init__(self, sb, certs, port, cut_body=False):
        self.cut_body = cut_body
        self.access, self.refresh = _jwt("access"), _jwt("refresh")
        self.registrations = 0
        self.peer = TlsPeer(sb, certs, port, self._answer)

    def _answer(self, tls, data):
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(h.split(":", 1)[1]) for h in lines if h.lower().startswith("content-length:")), 0)
        while len(body) < length:
            body += tls.recv(65536)
        if " /api/v1/auth/srv/gettoken " in lines[0]:
            status, answer = "200 OK", json.dumps({"uid": "u", "reftoken": self.refresh, "authtoken": self.access})
        else:
            self.registrations += 1
            status, answer = "401 Unauthorized", "not accepted; you sent:\n" + "\n".join(lines[1:]) + "\n" + self.refresh
        out = answer.encode()
        declared = len(out) + (1000 if self.cut_body and status.startswith("401") else 0)
        tls.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {declared}\r\nConnection: close\r\n\r\n".encode() + out)

    def close(self):
        self.peer.close()

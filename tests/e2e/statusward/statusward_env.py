"""statusward in a sandbox with what its start-up needs around it (the certificates, OSTRA and the
directory naming it, as hubward's helpers lay them out), and the Go net/rpc client that calls
statusward's methods."""
import ipaddress
import json
import os
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "hubward"))
import hubward_env as hw  # noqa: E402
from harness import directory, program_path  # noqa: E402

LOG_DIR = "/var/opt/vorlin/log/statusward"
LOG_FILE = LOG_DIR + "/statusward.log"
PROBE_DIR = "/opt/vorlin/dashboard/bin"
RPC_PORT = 65301
REGISTER = "/api/v1/dashboard/register"


def install(sb, certs, log_dir=True, server_key=True):
    """hubward's fixed files and the central side (OSTRA found through the directory, see hw.install),
    plus statusward's log directory. server_key=False removes the server key (a broken client set-up)."""
    hw.install(sb, certs)
    if not server_key:
        os.unlink(sb.path("/etc/ssl/servercerts/serverkey.pem"))
    if log_dir:
        sb.mkdir(LOG_DIR)


def start(sb, certs, wait=True, env=None, **kw):
    """OSTRA, the directory and statusward; waits for the RPC port unless wait=False. OSTRA's record
    names no log level, so statusward logs errors only after its fetch: env={"LOGLEVEL": "debug"}
    keeps every line."""
    install(sb, certs, **kw)
    proc = sb.start([program_path("statusward")], env=env, name="statusward")
    if wait:
        sb.guard(proc, log=LOG_FILE)
        sb.wait_port(RPC_PORT, proc=proc, timeout=30)
    return proc


def start_with_tokens(sb, certs, register_delay=0.0, record=hw.CONFIG):
    """OSTRA issuing tokens and taking each registration after `register_delay` seconds, the directory
    naming it, and statusward (debug log) with `record` as its configuration; returns (ostra,
    statusward's Proc) once the RPC port is open."""
    hw.install(sb, certs, ostra=False)
    sb.mkdir(LOG_DIR)
    routes = {hw.GETAGTCONF: [{"status": 200, "body": json.dumps(record)}]}
    if register_delay:
        routes[REGISTER] = [{"compute": True, "delay": register_delay}]
    ostra = hw.Ostra(sb, certs, routes, tokens={})
    directory.install(sb, certs, [f"127.0.0.1:{hw.OSTRA_PORT}"])
    proc = sb.guard(sb.start([program_path("statusward")], env={"LOGLEVEL": "debug"}, name="statusward"),
                    log=LOG_FILE)
    sb.wait_port(RPC_PORT, proc=proc, timeout=60)
    return ostra, proc


def write_probe(sb, name, output, exit=0, mode=0o755):
    """A probe script printing `output` (a JSON-able value, or raw text) and ending with `exit`."""
    text = output if isinstance(output, str) else json.dumps(output)
    sb.write(f"{PROBE_DIR}/{name}", f"#!/bin/sh\ncat <<'EOF'\n{text}\nEOF\nexit {exit}\n", mode=mode)


def rpc_argv(method, arg, address=f"127.0.0.1:{RPC_PORT}"):
    """The Go net/rpc client's command line calling a method of Handler."""
    client = Path(os.environ["VORLIN_BIN_DIR"]) / "tests" / "e2e" / "statusward" / "gorpc" / "statuswardrpc"
    return [str(client), address, f"Handler.{method}", json.dumps(arg)]


def rpc(sb, method, arg, address=f"127.0.0.1:{RPC_PORT}"):
    """Calls a method of Handler with Go's net/rpc; the reply as a dict."""
    r = sb.run(rpc_argv(method, arg, address), timeout=30)
    assert r.returncode == 0, f"{method}: {r.stdout}{r.stderr}"
    return json.loads(r.stdout)


def listening_addresses(sb, port):
    """The local addresses the sandbox's listening sockets on `port` are bound to."""
    found = set()
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/{sb.pid}/net/{table}").read_text().splitlines()[1:]:
            f = line.split()
            addr, p = f[1].split(":")
            if f[3] != "0A" or int(p, 16) != port:
                continue
            raw = b"".join(bytes.fromhex(addr[i:i + 8])[::-1] for i in range(0, len(addr), 8))
            found.add(ipaddress.ip_address(raw).compressed)
    return found


def log_lines(sb):
    """(level, msg) of each line of statusward's log."""
    out = []
    for line in sb.read(LOG_FILE).splitlines():
        level = re.search(r'level=(\w+)', line)
        msg = re.search(r'msg="((?:[^"\\]|\\.)*)"', line)
        out.append((level.group(1) if level else "", json.loads(f'"{msg.group(1)}"') if msg else ""))
    return out

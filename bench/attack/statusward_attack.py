"""statusward's attacks (see statusward.sh). Each runs against a fresh statusward in a sandbox, with
OSTRA issuing tokens and taking registrations, and prints time, CPU, resident memory, descriptors,
threads and what the case measures, with a verdict."""
import os
import signal
import socket
import threading
import time

import benchkit as bk
import statusward_env as sw
import hubward_env as hw  # noqa: E402
import hostile_env as he  # noqa: E402
from harness import SERVER_NAME, Sandbox, wait_until

PEAK_MB = 286  # 300 MB


def port_burst(sb, ostra, proc):
    """100 UpdateAgentConfig calls at once, each naming a new port; the dashboard takes 0.3 s a pass."""
    before = he.threads(proc.pid)
    peak = [before]
    registered = len(he.registered_ports(ostra))
    t0 = time.monotonic()
    status = he.update_burst(sb, [str(9001 + i) for i in range(100)], lambda: peak.append(he.threads(proc.pid)))
    took = time.monotonic() - t0
    moved = he.registered_ports(ostra)[registered:]
    sw.rpc(sb, "UpdateAgentConfig", hw.config(agtport=moved[-1]))  # the agent's own port: moves nothing
    last_is_current = he.registered_ports(ostra)[registered:] == moved
    ok = status == 0 and len(moved) <= 10 and max(peak) <= before + 3 and last_is_current
    return ok, (f"100 updates in {took:.1f}s: {len(moved)} passes ({','.join(moved)}), threads {before}->"
                f"{max(peak)}->{he.threads(proc.pid)}, newest registered last: {last_is_current}")


def half_sent_messages(sb, ostra, proc):
    """20 connections each sending all but the last byte of a 60 MiB message, held open."""
    held = [he.half_send(sb, 60 << 20) for _ in range(20)]
    open_ones = [s for s in held if s is not None and not he.closed_by_peer(s, timeout=0.5)]
    hwm = bk.status_kib(proc.pid, "VmHWM") / 1024
    for s in held:
        if s is not None:
            s.close()
    serving = sw.rpc(sb, "GetHealthHandler", {})["HttpRespCode"] == 500
    return hwm < PEAK_MB and serving, f"{len(open_ones)} of 20 held, the rest closed; peak {hwm:.0f} MiB"


def slowloris(sb, ostra, proc):
    """2,000 connections sending a header line every 5 s and never ending the head."""
    socks = []
    for _ in range(2000):
        s = sb.connect(sw.RPC_PORT)
        s.sendall(b"GET /debug/rpc HTTP/1.1\r\n")
        socks.append(s)
    stop = threading.Event()

    def drip():
        while not stop.wait(5):
            for s in socks:
                try:
                    s.sendall(b"X-A: b\r\n")
                except OSError:
                    pass
    t = threading.Thread(target=drip, daemon=True)
    t.start()
    t0 = time.monotonic()
    try:
        wait_until(lambda: not [x for x in sb.tcp_sockets() if x["local_port"] == sw.RPC_PORT and x["state"] == "01"],
                   60, "the slow connections closed")
        closed_after = time.monotonic() - t0
    except TimeoutError:
        closed_after = None
    stop.set()
    for s in socks:
        s.close()
    if closed_after is None:
        return False, "connections still open after 60 s"
    return closed_after < 40, f"all 2000 closed {closed_after:.1f}s after the last was opened (head limit 30 s)"


def probe_leftovers(sb, ostra, proc):
    """A health query whose probes leave a sleeper in a session of its own and 1,000 children behind."""
    he.install_leaving_probes(sb, children=1000)
    try:
        t0 = time.monotonic()
        code = sw.rpc(sb, "GetHealthHandler", {})["HttpRespCode"]
        took = time.monotonic() - t0
        try:
            wait_until(lambda: not he.leftovers(), 10, "leftovers gone")
        except TimeoutError:
            pass
        left = len(he.leftovers())
    finally:
        for pid in he.leftovers():
            os.kill(pid, signal.SIGKILL)
    return code == 200 and left == 0, f"query {took:.2f}s, answer {code}, {left} processes left"


ATTACKS = [port_burst, half_sent_messages, slowloris, probe_leftovers]


def run(attack, certs):
    with Sandbox(hosts={SERVER_NAME: "127.0.0.1"}) as sb:
        ostra, proc = he.start(sb, certs, register_delay=0.3)
        time.sleep(0.5)
        watch = bk.Watch(proc.pid)
        try:
            ok, what = attack(sb, ostra, proc)
        except AssertionError as e:
            ok, what = False, str(e)
        took = watch.elapsed()
        if not watch.settled(60):
            ok, what = False, what + "; descriptors not back"
        readings = watch.readings()
        lines = [m for level, m in sw.log_lines(sb) if level in ("error", "warning")]
        print(f"{attack.__name__:20} {took:6.1f}s  {readings}"
              f"  threads {he.threads(proc.pid)}  {what}  errors logged {len(lines)}"
              f"{' (last: ' + lines[-1][:120] + ')' if lines else ''}  {'HELD' if ok else 'FAILED'}", flush=True)
        return ok


if __name__ == "__main__":
    bk.run_attacks(ATTACKS, run)

"""hubward out of file descriptors: it waits between failed accepts instead of spinning, and serves
again once descriptors are free."""
import os
import time
from pathlib import Path

import hubward_env as hw

LIMIT = 64
BURST = 2 * LIMIT  # more connections than the process can ever hold


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    # The fields after the command name, which may itself hold spaces or parentheses.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) / os.sysconf("SC_CLK_TCK")


def test_waits_quietly_while_out_of_descriptors_and_serves_once_they_are_free(sandbox, certs):
    hub = hw.start(sandbox, certs, wrapper=["prlimit", f"--nofile={LIMIT}:{LIMIT}", "--"])
    # The wrapper and nsenter exec in place: the measured process is hubward itself.
    assert Path(f"/proc/{hub.pid}/comm").read_text().strip() == "hubward"
    held = [sandbox.connect(8000) for _ in range(BURST)]
    try:
        hub.wait_output(r"http: Accept error: Too many open files; retrying in \d+ms")
        start_cpu, start = cpu_seconds(hub.pid), time.monotonic()
        hub.assert_stays_up(2)
        share = (cpu_seconds(hub.pid) - start_cpu) / (time.monotonic() - start)
        assert share < 0.05, f"hubward used {share:.0%} of a CPU while out of descriptors"
    finally:
        for sock in held:
            sock.close()
    body, version, status, _ = hw.parse_curl(sandbox.run(hw.curl(certs, "/api/v1/none")))
    assert (body, version, status) == (hw.NOT_FOUND, "1.1", 404)

"""What the attack tests share: hubward with scripted local services in a sandbox of the test's own,
and what the tests read of hubward from /proc (descriptors, resident memory, CPU time)."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "relay"))
from relay_env import RelayEnv  # noqa: E402

WRITE_TIMEOUT = 60  # hubward's, from the request's start to the answer's end


@pytest.fixture
def env(sandbox, certs):
    e = RelayEnv(sandbox, certs)
    e.reset()
    return e


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connections_to(sb, port):
    """Established connections from a client to `port` (the client's side)."""
    return sum(1 for s in sb.tcp_sockets() if s["state"] == "01" and s["remote_port"] == port)


def hold_stop_calls(env):
    """The migration agent takes every stop call and never answers (until the test ends)."""
    gate = env.migration.gate()
    env.migration.script(StopRunHandler={"hold": gate.path})

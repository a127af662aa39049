"""What the units' Type=notify relies on: each agent tells the service manager it is ready as soon as
it runs with its log open, then what its start-up is doing in status lines up to the one that says it
serves, and that it is stopping when asked to stop."""
import signal
import socket
import sys
from pathlib import Path

import pytest

sys.path[:0] = [str(Path(__file__).resolve().parent.parent / "hubward"),
                str(Path(__file__).resolve().parent.parent / "statusward")]
import hubward_env as hw  # noqa: E402
import statusward_env as sw  # noqa: E402


def manager_socket(sb):
    path = sb.scratch / "notify.sock"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(path))
    s.settimeout(60)
    return s, str(path)


@pytest.mark.parametrize("agent,port,serving", [("hubward", 8000, b"STATUS=serving on 8000"),
                                                 ("statusward", sw.RPC_PORT, b"STATUS=serving RPC on 65301")])
def test_ready_at_once_serving_in_the_status_and_stopping_on_signal(sandbox, certs, agent, port, serving):
    manager, path = manager_socket(sandbox)
    env = {"NOTIFY_SOCKET": path}
    proc = (hw.start if agent == "hubward" else sw.start)(sandbox, certs, wait=False, env=env)
    assert manager.recv(256) == b"READY=1"
    told = []
    while not told or told[-1] != serving:
        told.append(manager.recv(256))
    assert told[0] == b"STATUS=directory lookup 1 of the central server", told
    assert all(t.startswith(b"STATUS=") for t in told), told
    # Told after the listener opened: the port is there at once.
    sandbox.wait_port(port, proc=proc, timeout=1)
    proc.send_signal(signal.SIGTERM)
    assert manager.recv(256) == b"STOPPING=1"
    assert proc.wait(timeout=90) == 0

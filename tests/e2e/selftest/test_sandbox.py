"""The harness itself: isolation of files and ports, fakes, process control, clean-up."""
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from harness import FIXED_DIRS, Sandbox

# A trivial HTTP server: prints its port when listening, answers every GET with its own marker.
SERVER = r'''
import http.server, sys, os
marker = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (marker + " " + open("/etc/opt/vorlin/marker").read()).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 8000), H)
print("listening", flush=True)
s.serve_forever()
'''


def test_fixed_dirs_and_port_8000_are_private_to_each_sandbox(sandbox):
    with Sandbox() as other:
        for sb, marker in ((sandbox, "one"), (other, "two")):
            sb.write("/etc/opt/vorlin/marker", marker)
            proc = sb.start([sys.executable, "-c", SERVER, marker])
            sb.wait_port(8000, proc=proc)
            proc.wait_output("^listening$", stream="stdout")
        for sb, marker in ((sandbox, "one"), (other, "two")):
            r = sb.run(["curl", "-sS", "http://127.0.0.1:8000/"])
            assert (r.returncode, r.stdout) == (0, f"{marker} {marker}")
    for d in FIXED_DIRS:
        assert not any(Path(d).iterdir()), f"host's {d} is not empty"
        assert sandbox.path(d).is_dir()
    assert 8000 not in _host_listening_ports()


def _host_listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A":
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def test_fakes_answer_by_rule_and_record_calls(sandbox):
    fw = sandbox.fake("/usr/bin/firewall-cmd")
    fw.on("--get-default-zone", stdout="public\n")
    fw.on("--zone=public --permanent --query-port=*", stdout="no\n", exit=1, times=1)
    fw.on("--zone=public --permanent --query-port=*", stdout="yes\n")
    ctl = sandbox.fake("systemctl", default_exit=3)
    script = ("/usr/bin/firewall-cmd --get-default-zone; echo rc=$?;"
              "for i in 1 2; do /usr/bin/firewall-cmd --zone=public --permanent --query-port=8000/tcp;"
              " echo rc=$?; done; systemctl is-active brel-hubward; echo rc=$?")
    r = sandbox.run(["sh", "-c", script])
    assert r.stdout == "public\nrc=0\nno\nrc=1\nyes\nrc=0\nrc=3\n"
    assert fw.calls == [["--get-default-zone"]] + [
        ["--zone=public", "--permanent", "--query-port=8000/tcp"]] * 2
    assert ctl.calls == [["is-active", "brel-hubward"]]
    host_tool = Path("/usr/bin/firewall-cmd")
    assert not host_tool.exists() or str(fw.state) not in host_tool.read_text(errors="replace")


def test_process_control_and_exit_statuses(sandbox):
    # A program that reports the signal it got and exits 7, and one that dies by the default action.
    trap = sandbox.start(["sh", "-c", "trap 'echo got-term >&2; exit 7' TERM; echo up >&2;"
                                      " while :; do sleep 0.05; done"])
    trap.wait_output("^up$")
    trap.assert_stays_up(0.2)
    assert trap.stop(signal.SIGTERM) == 7
    assert "got-term" in trap.stderr
    plain = sandbox.start(["sleep", "30"])
    assert plain.stop(signal.SIGTERM) == -signal.SIGTERM
    quick = sandbox.start(["sh", "-c", "echo out; echo err >&2; exit 3"])
    assert quick.wait() == 3 and quick.stdout == "out\n" and quick.stderr == "err\n"
    with pytest.raises(AssertionError, match="exited with 3"):
        quick.wait_output("never printed")


def test_file_waits_and_network_helpers(sandbox):
    sandbox.mkdir("/var/opt/vorlin/log/demo")
    sandbox.start(["sh", "-c", "sleep 0.2; echo 'level=error msg=ready' >> /var/opt/vorlin/log/demo/d.log"])
    assert sandbox.wait_file("/var/opt/vorlin/log/demo/d.log", r"msg=(\w+)").group(1) == "ready"
    busy = sandbox.listen(8000)
    assert 8000 in sandbox.listening_ports()
    conn = sandbox.connect(8000)
    peer, _ = busy.accept()
    conn.sendall(b"ping")
    assert peer.recv(4) == b"ping"
    for s in (conn, peer, busy):
        s.close()


def test_close_kills_detached_processes_and_removes_scratch():
    sb = Sandbox()
    sb.start(["sh", "-c", "setsid sleep 300 & echo $! >&2; sleep 300"])
    daemon_pid = int(sb._procs[0].wait_output(r"^(\d+)$").group(1))
    scratch = sb.scratch
    sb.close()
    assert _state(daemon_pid) in ("gone", "Z")
    assert not scratch.exists()


# An inner session sharing one sandbox: the first case ends its guarded program itself, a guarded
# program dies by a signal during the second, the third comes after.
GUARD_CASES = r'''
import signal
import pytest
from harness import Sandbox, wait_until

@pytest.fixture(scope="module")
def sb():
    with Sandbox() as sb:
        yield sb

def test_ended_by_the_test(sb):
    calm = sb.guard(sb.start(["sleep", "30"], name="calm"))
    assert calm.stop() == -signal.SIGTERM

def test_dies_meanwhile(sb):
    sb.mkdir("/var/opt/vorlin/log/victim")
    victim = sb.guard(sb.start(["sh", "-c", "echo last words >&2; echo logged line >> "
                                "/var/opt/vorlin/log/victim/v.log; kill -SEGV $$"], name="victim"),
                      log="/var/opt/vorlin/log/victim/v.log")
    wait_until(lambda: not victim.running(), 10, "the victim's end")

def test_later(sb):
    pass
'''


def test_guarded_program_death_fails_its_case_and_the_later_ones(tmp_path):
    (tmp_path / "test_inner.py").write_text(GUARD_CASES)
    e2e = Path(__file__).resolve().parent.parent
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider", "-q", "-rA",
         "--tb=short", "--rootdir", str(tmp_path), str(tmp_path / "test_inner.py")],
        env={**os.environ, "PYTHONPATH": str(e2e)}, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    out = r.stdout
    outcomes = dict((name, outcome) for outcome, name in
                    re.findall(r"^(PASSED|FAILED|ERROR) test_inner\.py::(\w+)", out, re.M))
    assert outcomes == {"test_ended_by_the_test": "PASSED", "test_dies_meanwhile": "FAILED",
                        "test_later": "ERROR"}, out
    report = ("victim died (signal 11, SIGSEGV)\n--- stderr (last 30 lines):\nlast words\n"
              "--- /var/opt/vorlin/log/victim/v.log (last 30 lines):\nlogged line\n")
    failure = re.search(r"_ test_dies_meanwhile _+\n(.*?\n)=", out, re.S).group(1)
    assert failure.startswith(report), out
    error = re.search(r"_ ERROR at setup of test_later _+\n(.*?\n)=", out, re.S).group(1)
    assert error.startswith("in an earlier case: " + report), out
    assert "calm died" not in out


def _state(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"

"""A private mount and network namespace per test, and the processes that run inside it.

`Sandbox` starts a holder process (sandbox_init.py) under `unshare --mount --net`; every program and
client then joins those namespaces through `nsenter`, so it sees the sandbox's fixed directories and its
own loopback (ports 8000 and 65000-65302 are free in every sandbox). The test reaches the sandbox's
files through /proc/<holder>/root and its network through sockets opened in the sandbox's network
namespace, without running anything inside. Every wait is bounded; `close()` kills everything that
runs in the sandbox.
"""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from .fakes import Fake

# The programs' fixed directories: each gets an empty tmpfs in every sandbox.
FIXED_DIRS = (
    "/etc/opt/vorlin",
    "/var/opt/vorlin/log",
    "/opt/vorlin",
    "/etc/ssl/servercerts",
    "/admin/Vorlin/Cluster",
)
# Directories where fakes may replace or add a tool at a fixed path.
TOOL_DIRS = ("/usr/bin",)

DEFAULT_TIMEOUT = 10.0
_HERE = Path(__file__).resolve().parent
_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1


def _child_setup():
    # Own process group (so a stop reaches the program's children too), and death with the test runner.
    os.setsid()
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def wait_until(predicate, timeout, what):
    """Polls predicate until it returns a true value, which is returned; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    delay = 0.01
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


class Proc:
    """A program started in a sandbox; its stdout and stderr go to files in the sandbox's scratch dir."""

    def __init__(self, sandbox, argv, env, name, stdin):
        self.sandbox = sandbox
        self.argv = list(argv)
        self.name = name
        self.out_path = sandbox.scratch / f"{name}.stdout"
        self.err_path = sandbox.scratch / f"{name}.stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(
                sandbox.nsenter_argv(argv), env=env, cwd="/", stdin=stdin,
                stdout=out, stderr=err, preexec_fn=_child_setup)
        self.pid = self.popen.pid
        self.ended_by_test = False  # the test stopped it, signalled it or waited for its end

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    @property
    def returncode(self):
        return self.popen.poll()

    def running(self):
        return self.popen.poll() is None

    def send_signal(self, sig):
        self.ended_by_test = True
        if self.running():
            os.kill(self.pid, sig)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end and returns its exit status (negative: killed by that signal)."""
        self.ended_by_test = True
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self.name} still running after {timeout}s; stderr:\n{self.stderr}")

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Sends sig and waits; kills the process group when it does not end in time. Returns the status."""
        self.send_signal(sig)
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TimeoutError(f"{self.name} ignored {sig!r} for {timeout}s; stderr:\n{self.stderr}")

    def kill(self):
        self.ended_by_test = True
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.popen.wait(DEFAULT_TIMEOUT)

    def wait_output(self, pattern, stream="stderr", timeout=DEFAULT_TIMEOUT):
        """Waits for a line matching the regex in stdout or stderr; returns the match."""
        path = self.err_path if stream == "stderr" else self.out_path
        rx = re.compile(pattern, re.M)

        def probe():
            m = rx.search(path.read_text(errors="replace"))
            if m is None and not self.running():
                raise AssertionError(
                    f"{self.name} exited with {self.returncode} before printing {pattern!r};\n"
                    f"stdout:\n{self.stdout}\nstderr:\n{self.stderr}")
            return m
        return wait_until(probe, timeout, f"{pattern!r} on {self.name}'s {stream}")

    def death_report(self, log=None, lines=30):
        """Why a program that had to stay up is gone: "<name> died (exit status N)" or "(signal N,
        SIGNAME)", then the last lines of its stderr and of the sandbox file `log`, if given."""
        status = self.returncode
        if status >= 0:
            how = f"exit status {status}"
        else:
            try:
                how = f"signal {-status}, {signal.Signals(-status).name}"
            except ValueError:  # a real-time signal without a name of its own
                how = f"signal {-status}"
        text = f"{self.name} died ({how})\n--- stderr (last {lines} lines):\n" + _tail(self.stderr, lines)
        if log is not None:
            try:
                text += f"--- {log} (last {lines} lines):\n" + _tail(self.sandbox.read(log), lines)
            except OSError as e:
                text += f"--- {log}: {e}\n"
        return text

    def assert_stays_up(self, seconds):
        """Fails if the program ends within the given time."""
        try:
            status = self.popen.wait(seconds)
        except subprocess.TimeoutExpired:
            return
        raise AssertionError(f"{self.name} exited with {status}; stderr:\n{self.stderr}")


def _tail(text, lines):
    kept = text.splitlines()[-lines:]
    return "".join(line + "\n" for line in kept)


class Sandbox:
    # Every sandbox not yet closed, for checks that span the tests sharing one (see guarded_deaths).
    _open = []

    def __init__(self, tmpfs=FIXED_DIRS, tool_dirs=TOOL_DIRS, hosts=None, env=None):
        """hosts: extra {name: address} entries for the private /etc/hosts.
        env: variables added to every program's environment (on top of a small clean base)."""
        self.scratch = Path(tempfile.mkdtemp(prefix="vorlin-e2e-"))
        self.bin = self.scratch / "bin"  # first on PATH: fakes found by name
        self.bin.mkdir()
        self._procs = []
        self._guarded = []  # (proc, log file)
        self._count = 0
        hosts_file = self.scratch / "hosts"
        entries = {"localhost": "127.0.0.1", **(hosts or {})}
        hosts_file.write_text("".join(f"{addr}\t{name}\n" for name, addr in entries.items())
                              + "::1\tlocalhost ip6-localhost ip6-loopback\n")
        layout = {"tmpfs": list(tmpfs), "overlays": list(tool_dirs), "scratch": str(self.scratch),
                "hosts": str(hosts_file)}
        import json
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private", "--",
             sys.executable, str(_HERE / "sandbox_init.py"), json.dumps(layout)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=_child_setup)
        line = self.holder.stdout.readline()
        if line.strip() != b"ready":
            err = self.holder.stderr.read() if self.holder.poll() is not None else b""
            self.close()
            raise RuntimeError(f"sandbox did not start: {line!r} {err.decode(errors='replace')}")
        self.pid = self.holder.pid
        Sandbox._open.append(self)
        self._mnt_ns = os.readlink(f"/proc/{self.pid}/ns/mnt")
        self.env = {
            "PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": "/root",
            "LANG": "C.UTF-8",
        }
        # Sanitizer settings of the calling build reach the programs under test.
        for k, v in os.environ.items():
            if k.endswith("SAN_OPTIONS") or k in ("TZ",):
                self.env[k] = v
        self.env.update(env or {})

    # --- files -------------------------------------------------------------------------------
    def path(self, p):
        """The host path through which the test reads and writes the sandbox's file `p`."""
        return Path(f"/proc/{self.pid}/root") / str(p).lstrip("/")

    def write(self, p, data, mode=0o644):
        target = self.path(p)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        target.write_bytes(data)
        target.chmod(mode)
        return target

    def read(self, p):
        return self.path(p).read_text(errors="replace")

    def mkdir(self, p):
        self.path(p).mkdir(parents=True, exist_ok=True)

    def wait_file(self, p, pattern, timeout=DEFAULT_TIMEOUT):
        """Waits until file `p` (sandbox path) has a line matching the regex; returns the match."""
        rx = re.compile(pattern, re.M)
        target = self.path(p)

        def probe():
            try:
                return rx.search(target.read_text(errors="replace"))
            except FileNotFoundError:
                return None
        return wait_until(probe, timeout, f"{pattern!r} in {p}")

    # --- fakes -------------------------------------------------------------------------------
    def fake(self, name_or_path, default_exit=0):
        """A scripted stand-in: a bare name goes into the PATH bin dir, an absolute path is placed at
        that path inside the sandbox (over the real tool, if any)."""
        where = self.path(name_or_path) if name_or_path.startswith("/") else self.bin / name_or_path
        state = self.scratch / "fakes" / name_or_path.strip("/").replace("/", "_")
        return Fake(where, state, default_exit)

    # --- processes ---------------------------------------------------------------------------
    def nsenter_argv(self, argv):
        return ["nsenter", f"--target={self.pid}", "--mount", "--net", "--", *argv]

    def _env(self, env):
        merged = dict(self.env)
        merged.update(env or {})
        return merged

    def start(self, argv, env=None, name=None, stdin=subprocess.DEVNULL):
        """Starts a program inside the sandbox and returns its Proc; it is killed at the end of the test."""
        self._count += 1
        name = name or f"{self._count:02d}-{Path(argv[0]).name}"
        proc = Proc(self, argv, self._env(env), name, stdin)
        self._procs.append(proc)
        return proc

    def guard(self, proc, log=None):
        """Marks `proc` as a program that must stay up until the test itself ends it: once it ended
        otherwise, the harness fails the case during which it died and every later case that shares
        this sandbox, with death_report(log) instead of the errors of its clients."""
        self._guarded.append((proc, log))
        return proc

    def deaths(self):
        """death_report of each guarded program that ended without the test ending it."""
        return [proc.death_report(log) for proc, log in self._guarded
                if not proc.ended_by_test and not proc.running()]

    def run(self, argv, timeout=DEFAULT_TIMEOUT, env=None, input=None):
        """Runs a client command inside the sandbox to completion; returns CompletedProcess (text)."""
        return subprocess.run(self.nsenter_argv(argv), env=self._env(env), cwd="/", input=input,
                               capture_output=True, text=True, timeout=timeout,
                               preexec_fn=_child_setup)

    # --- network -----------------------------------------------------------------------------
    def in_netns(self, fn):
        """Calls fn() on a thread that has joined the sandbox's network namespace and returns its
        result; sockets created there stay in that namespace wherever they are used afterwards."""
        box = {}

        def body():
            try:
                fd = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
                try:
                    if _libc.setns(fd, _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                box["value"] = fn()
            except BaseException as e:
                box["error"] = e
        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box["value"]

    def connect(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        """A TCP connection to host:port inside the sandbox."""
        return self.in_netns(lambda: socket.create_connection((host, port), timeout=timeout))

    def listen(self, port, host="0.0.0.0"):
        """A listening socket on the sandbox's port (for example to make a port busy)."""
        def make():
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            s.bind((host, port))
            s.listen()
            return s
        return self.in_netns(make)

    def tcp_sockets(self):
        """The sandbox's TCP sockets from its /proc/net/tcp{,6}: dicts with local_port, remote_port,
        state (hex, "0A" = LISTEN, "01" = ESTABLISHED), tx_queue and rx_queue (unread bytes)."""
        sockets = []
        for table in ("tcp", "tcp6"):
            try:
                lines = Path(f"/proc/{self.pid}/net/{table}").read_text().splitlines()[1:]
            except FileNotFoundError:
                continue
            for line in lines:
                f = line.split()
                tx, rx = (int(x, 16) for x in f[4].split(":"))
                sockets.append({"local_port": int(f[1].rsplit(":", 1)[1], 16),
                                "remote_port": int(f[2].rsplit(":", 1)[1], 16),
                                "state": f[3], "tx_queue": tx, "rx_queue": rx})
        return sockets

    def listening_ports(self):
        """TCP ports in LISTEN state in the sandbox (no connection is made)."""
        return {s["local_port"] for s in self.tcp_sockets() if s["state"] == "0A"}

    def wait_read_by_server(self, client_sock, timeout=DEFAULT_TIMEOUT):
        """Waits until the program at the other end of client_sock has read everything sent so far
        (its socket's receive queue is empty), e.g. to know a request is in its hands."""
        local = client_sock.getsockname()[1]
        server = client_sock.getpeername()[1]

        def probe():
            return any(s["local_port"] == server and s["remote_port"] == local and s["rx_queue"] == 0
                       for s in self.tcp_sockets())
        wait_until(probe, timeout, f"port {server} to read what port {local} sent")

    def wait_port(self, port, timeout=DEFAULT_TIMEOUT, proc=None):
        """Waits until something listens on the port; fails early if `proc` ends meanwhile."""
        def probe():
            if port in self.listening_ports():
                return True
            if proc is not None and not proc.running():
                raise AssertionError(f"{proc.name} exited with {proc.returncode} before listening on "
                                     f"{port}; stderr:\n{proc.stderr}")
            return False
        wait_until(probe, timeout, f"a listener on port {port}")

    # --- end ---------------------------------------------------------------------------------
    def _members(self):
        """Pids of every process in this sandbox's mount namespace except the holder."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.pid:
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/mnt") == self._mnt_ns:
                    pids.append(int(entry))
            except OSError:
                pass
        return pids

    def close(self):
        if self in Sandbox._open:
            Sandbox._open.remove(self)
        for proc in self._procs:
            if proc.running():
                proc.kill()
        if getattr(self, "_mnt_ns", None):
            # Anything that detached from its process group (daemons, double forks) goes too.
            for _ in range(50):
                pids = self._members()
                if not pids:
                    break
                for p in pids:
                    try:
                        os.kill(p, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.02)
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
        for stream in (self.holder.stdout, self.holder.stderr):
            stream.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def guarded_deaths():
    """Death reports of the guarded programs of every open sandbox (see Sandbox.guard)."""
    return [report for sb in list(Sandbox._open) for report in sb.deaths()]

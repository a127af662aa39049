"""hubward with scripted local services around it, for the relay routes' end-to-end tests.

One sandbox per test module runs hubward and one stub per local service port; each test starts from
empty scripts and empty call records, with every stub up (a test may stop one to play a service that
is down). Requests go through curl inside the sandbox; replies come back with status, headers and
body. The tests read hubward's error-level log lines written since the test began.
"""
import ast
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "hubward"))
import hubward_env as hw  # noqa: E402
from harness import SERVER_NAME, wait_until  # noqa: E402

PORTS = {"scanner": 65000, "recall": 65001, "migration": 65300, "statusward": 65301, "telemetry": 65302}

CATALOGUE = {
    "ErrAgentFailedRequest": "Agent failed to process the request",
    "ErrContactingAgentFailed": "An error occurred when contacting the agent",
    "ErrContactingTelemetryAgent": "An error occured while contacting the telemetry agent",
    "ErrInternalError": "An internal error occurred",
    "ErrNoRunningJobs": "Unable to find the running jobs for a tier",
    "ErrTelAgentIncorrectJobData": "Unable to find the OptIn information because of incorrect data",
    "ErrUnknownRunInfo": "Unable to obtain the run history information",
    "ErrUnknownVolume": "Volume not found",
    "ErrUplAgentIncorrectJobData": "Unable to find the volume mount path because of incorrect data",
    "ErrUplAgentPrimaryVolNotSpecified": "Specify the primary volume name",
    "ErrUplAgentTierDoesNotExist": "Unable to locate the tier",
    "ErrDashAgentFailedToFetchHealth": "Error while fetching service health",
}
UNKNOWN_CODE_MESSAGE = "Unknown internal error occurred"


def dial_refused(port):
    """The detail suffix of a dial to a port without a listener."""
    return rf"dial tcp (127\.0\.0\.1|\[::1\]):{port}: connect: connection refused"


def build_path(*parts):
    path = Path(os.environ["VORLIN_BIN_DIR"]).joinpath(*parts)
    if not path.exists():
        import pytest
        pytest.fail(f"{path} is not built")
    return str(path)


class Stub:
    """One scripted local service on its port (rpcstub, or the Go migstub for the migration agent)."""

    def __init__(self, sb, name, kind="cpp"):
        self.sb, self.name, self.port, self.kind = sb, name, PORTS[name], kind
        d = sb.scratch / "stubs"
        d.mkdir(exist_ok=True)
        self.script_path, self.record_path = d / f"{name}.json", d / f"{name}.jsonl"
        self.proc = None
        self.started = 0
        self.gates = []  # this test's
        self.gates_made = 0

    def start(self):
        self.started += 1
        if self.kind == "go":
            argv = [build_path("tests", "interop", "go", "migstub", "migstub"), "-port", str(self.port),
                    "-script", str(self.script_path), "-record", str(self.record_path)]
        else:
            argv = [build_path("tests", "fakes", "rpcstub", "rpcstub"), "--port", str(self.port),
                    "--script", str(self.script_path), "--record", str(self.record_path)]
        self.proc = self.sb.start(argv, name=f"{self.name}-{self.kind}-{self.started}")
        self.sb.wait_port(self.port, proc=self.proc)

    def stop(self):
        if self.proc is not None and self.proc.running():
            self.proc.kill()
        wait_until(lambda: self.port not in self.sb.listening_ports(), 5, f"{self.name} to stop")

    def reset(self):
        # A test that failed while holding calls leaves none behind for the next one.
        for gate in self.gates:
            gate.release()
        self.gates = []
        self.script()
        self.record_path.write_text("")
        if self.proc is None or not self.proc.running():
            self.start()

    def script(self, connect=None, **methods):
        """Per method: reply=..., error="text", hold=gate.path, crash=True (see rpcstub's script.hpp)."""
        doc = {"methods": methods}
        if connect:
            doc["connect"] = connect
        self.script_path.write_text(json.dumps(doc))

    def gate(self):
        """A gate for held calls: a method scripted with hold=gate.path records each call at once and
        answers it only after gate.release()."""
        self.gates_made += 1  # a fresh name: the files of earlier tests exist
        gate = Gate(str(self.script_path.parent / f"{self.name}.release-{self.gates_made}"))
        self.gates.append(gate)
        return gate

    def calls(self):
        """[(method, argument)] in the order received."""
        lines = self.record_path.read_text().splitlines()
        return [(c["method"], c["arg"]) for c in map(json.loads, lines)]

    def wait_calls(self, n):
        """Waits until the stub has received n calls (held ones included); returns them."""
        def probe():
            if not self.proc.running():
                raise AssertionError(f"{self.name} stub exited with {self.proc.returncode}:\n{self.proc.stderr}")
            return len(self.calls()) >= n
        wait_until(probe, 10, f"{n} calls to the {self.name} stub")
        return self.calls()


class Gate:
    """A release file: the stub answers the calls held on it once the file exists."""

    def __init__(self, path):
        self.path = path

    def release(self):
        Path(self.path).touch()


@dataclass
class Reply:
    version: str
    status: int
    headers: dict
    body: str


class RelayEnv:
    def __init__(self, sb, certs, migration="cpp"):
        self.sb, self.certs = sb, certs
        self.hub = hw.start(sb, certs)
        self.stubs = {name: Stub(sb, name, migration if name == "migration" else "cpp") for name in PORTS}
        self.log_mark = 0

    def __getattr__(self, name):  # env.migration, env.scanner, ...
        stubs = self.__dict__.get("stubs", {})
        if name in stubs:
            return stubs[name]
        raise AttributeError(name)

    def reset(self):
        for stub in self.stubs.values():
            stub.reset()
        self.log_mark = len(self._log_bytes())

    # --- requests ------------------------------------------------------------------------------
    def curl_argv(self, path, *, body=None, query="", form=None, http="1.1", method="POST", extra=()):
        url = f"https://{SERVER_NAME}:8000{path}" + (f"?{query}" if query else "")
        argv = ["curl", "-sS", "--max-time", "20", "--cacert", str(self.certs.ca),
                "--cert", str(self.certs.client_cert), "--key", str(self.certs.client_key),
                "--resolve", f"{SERVER_NAME}:8000:127.0.0.1", "-X", method,
                "--http2" if http == "2" else "--http1.1"]
        if form is not None:
            argv += ["-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", form]
        elif body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary",
                     body if isinstance(body, str) else json.dumps(body)]
        return argv + list(extra) + [url]

    def post(self, path, **kw):
        r = self.sb.run(self.curl_argv(path, extra=["-D", "-", "-w", "|||%{http_version}"], **kw), timeout=30)
        return parse_reply(r)

    # --- log -----------------------------------------------------------------------------------
    def _log_bytes(self):
        try:
            return self.sb.path(hw.LOG_FILE).read_bytes()
        except FileNotFoundError:
            return b""

    def errors(self):
        """The messages of error-level lines hubward logged since the test began."""
        text = self._log_bytes()[self.log_mark:].decode(errors="replace")
        return [log_message(line) for line in text.splitlines() if " level=error " in line]


def parse_reply(r):
    assert r.returncode == 0, f"curl failed ({r.returncode}): {r.stderr}"
    out, _, version = r.stdout.rpartition("|||")
    # The client's output is read as text, so the head's CRLFs arrive as bare line feeds.
    head, _, body = out.partition("\n\n")
    lines = head.split("\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return Reply(version, status, headers, body)


def log_message(line):
    """The msg value of a key=value log line (quoted the Go way when it needs quotes)."""
    m = re.search(r' msg=("(?:[^"\\]|\\.)*"|\S*)', line)
    assert m, line
    v = m.group(1)
    return ast.literal_eval(v) if v.startswith('"') else v


# --- what the answers must look like ----------------------------------------------------------
def go_json(obj):
    """Compact JSON the way hubward writes it (<, >, & escaped)."""
    s = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return s.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def assert_error(reply, status, code, detail):
    """An error reply: plain-text headers, the REST error body and a line feed. `detail` is the exact
    text or a compiled regex it must match in full."""
    assert reply.status == status, reply
    assert reply.headers.get("content-type") == "text/plain; charset=utf-8", reply
    assert reply.headers.get("x-content-type-options") == "nosniff", reply
    assert reply.body.endswith("\n"), reply
    doc = json.loads(reply.body)
    got = doc["error"]["detail"]
    if isinstance(detail, re.Pattern):
        assert detail.fullmatch(got), (got, detail.pattern)
        detail = got
    want = {"error": {"code": code, "message": CATALOGUE.get(code, UNKNOWN_CODE_MESSAGE), "detail": detail}}
    assert reply.body == go_json(want) + "\n"


def assert_plain(reply, status, text):
    assert (reply.status, reply.body) == (status, text + "\n"), reply
    assert reply.headers.get("content-type") == "text/plain; charset=utf-8", reply
    assert reply.headers.get("x-content-type-options") == "nosniff", reply


def assert_body(reply, status, body):
    """A relayed (or empty) body: exactly the service's bytes, no error headers of hubward's own."""
    assert (reply.status, reply.body) == (status, body), reply
    assert "x-content-type-options" not in reply.headers, reply
    assert "allow" not in reply.headers, reply


def server_connections(sb, port):
    """Established TCP connections whose local port is `port` in the sandbox (the server's side)."""
    n = 0
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/{sb.pid}/net/{table}").read_text().splitlines()[1:]:
            f = line.split()
            if f[3] == "01" and int(f[1].rsplit(":", 1)[1], 16) == port:
                n += 1
    return n

"""hubward in a sandbox: its fixed files, the directory and OSTRA it takes its configuration from, a
quiet firewall, and the client command lines the tests use."""
import copy
import json
import re
import ssl
from pathlib import Path

from harness import SERVER_NAME, directory, program_path

LOG_DIR = "/var/opt/vorlin/log/hubward"
LOG_FILE = LOG_DIR + "/hubward.log"
CERT_DIR = "/etc/opt/vorlin/certs"
CIPHER_FILE = "/etc/opt/vorlin/hubward/cipher.config"
DATED = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "  # the plain process logger's prefix
NOT_FOUND = "404 page not found\n"
CONFIG_COPY = "/etc/opt/vorlin/hubward/.configipc.conf"
GETAGTCONF = "/api/v1/config/srv/getagtconf"
OSTRA_PORT = 9443
FAKE_OSTRA = Path(__file__).resolve().parents[2] / "fakes" / "ostra" / "fake_ostra.py"

# What OSTRA holds for this agent unless a test says otherwise: the default port.
CONFIG = {
    "Agi": {"version": 3, "fdn": "O=corp", "useinsecure": "false"},
    "Asi": {"version": 7, "fdn": "CN=localhost,OU=srv,O=corp", "id": "agent-1",
            "gatewayservers": [f"127.0.0.1:{OSTRA_PORT}"], "dataservers": [], "agentisenabled": "true",
            "agtport": "8000", "rcagtport": "65001", "scanport": "65000", "throttleenabled": "false",
            "throttleduration": 0, "Throttlefilelimit": 0, "IsOfflineModeActive": "false", "loglvl": ""},
}


def config(**asi):
    """CONFIG with some of its agent-specific fields replaced."""
    c = copy.deepcopy(CONFIG)
    c["Asi"].update(asi)
    return c


def go_json(obj):
    """Compact JSON the way hubward writes it (<, >, & escaped)."""
    s = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return s.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


class Ostra:
    """The fake OSTRA inside the sandbox, answering the configuration fetch and recording requests."""

    def __init__(self, sb, certs, routes, tokens=None):
        """tokens: turns on the fake's token and dashboard register paths (lifetimes, {} for defaults)."""
        d = sb.scratch / "ostra"
        d.mkdir(exist_ok=True)
        self.record = d / "requests.jsonl"
        script = {"cert": str(certs.server_cert), "key": str(certs.server_key), "client_ca": str(certs.ca),
                  "port": OSTRA_PORT, "record": str(self.record), "routes": routes}
        if tokens is not None:
            script["tokens"] = tokens
        (d / "script.json").write_text(json.dumps(script))
        self.proc = sb.start(["/usr/bin/python3", str(FAKE_OSTRA), str(d / "script.json")], name="ostra")
        self.proc.wait_output("^listening", stream="stdout")

    def requests(self):
        try:
            return [json.loads(line) for line in self.record.read_text().splitlines()]
        except FileNotFoundError:
            return []


def central(sb, certs, record=CONFIG, routes=None, saved=True):
    """OSTRA (answering the fetch with `record`, or with `routes` when given) and the directory that
    names it. saved: the local copy already holds `record` (start-up then tells nobody); a text is
    written as the copy's content; False leaves no copy."""
    ostra = Ostra(sb, certs, routes or {GETAGTCONF: [{"status": 200, "body": json.dumps(record)}]})
    directory.install(sb, certs, [f"127.0.0.1:{OSTRA_PORT}"])
    if saved is True:
        sb.write(CONFIG_COPY, go_json(record), mode=0o600)
    elif saved:
        sb.write(CONFIG_COPY, saved, mode=0o600)
    return ostra


def install(sb, certs, ciphers=None, log_dir=True, trusted=("ca",), ostra=True):
    """Lays out hubward's fixed files: trusted CA files, the server key pair, the log directory, the
    cipher file (text, when given), and a firewall that reports every port as open already; with
    `ostra`, also central(): OSTRA giving port 8000, found through the directory."""
    sb.mkdir(CERT_DIR)
    for name in trusted:
        sb.write(f"{CERT_DIR}/{name}.pem", getattr(certs, name).read_bytes())
    sb.write("/etc/ssl/servercerts/servercert.pem", certs.server_cert.read_bytes())
    sb.write("/etc/ssl/servercerts/serverkey.pem", certs.server_key.read_bytes(), mode=0o600)
    if log_dir:
        sb.mkdir(LOG_DIR)
    sb.mkdir(Path(CONFIG_COPY).parent)
    if ciphers is not None:
        sb.write(CIPHER_FILE, ciphers)
    fw = sb.fake("/usr/bin/firewall-cmd")
    fw.on("--get-default-zone", stdout="public\n")
    fw.on("*--query-port=*", stdout="yes\n")
    fw.ostra = central(sb, certs) if ostra else None
    return fw


def start(sb, certs, port=8000, wait=True, env=None, wrapper=(), **files):
    """Installs the files (see install) and starts hubward; waits for its listener unless wait=False.
    wrapper: a command that execs hubward in its place (["prlimit", "--nofile=64:64", "--"])."""
    firewall = install(sb, certs, **files)
    proc = sb.guard(sb.start([*wrapper, program_path("hubward")], env=env, name="hubward"), log=LOG_FILE)
    proc.firewall, proc.ostra = firewall, firewall.ostra
    if wait:
        sb.wait_port(port, proc=proc, timeout=30)
    return proc


def curl(certs, path, *, http="1.1", method="POST", data=None, cert=True, other=False, port=8000,
         extra=()):
    """A curl command line printing '<body>|<http version> <status> <redirect location>'."""
    argv = ["curl", "-sS", "--max-time", "10", "--cacert", str(certs.ca), "-X", method,
            "--http2" if http == "2" else "--http1.1",
            "-w", "|%{http_version} %{http_code} %header{location}",
            "--resolve", f"{SERVER_NAME}:{port}:127.0.0.1"]
    if cert:
        c, k = (certs.other_client_cert, certs.other_client_key) if other else (certs.client_cert,
                                                                                 certs.client_key)
        argv += ["--cert", str(c), "--key", str(k)]
    if data is not None:
        argv += ["--data-binary", data]
    return argv + list(extra) + [f"https://{SERVER_NAME}:{port}{path}"]


def parse_curl(result):
    """(body, http version, status, location) from a curl() run (a CompletedProcess or an ended
    Proc); fails on a transport error."""
    assert result.returncode == 0, f"curl failed ({result.returncode}): {result.stderr}"
    body, _, tail = result.stdout.rpartition("|")
    version, status, location = (tail.split(" ", 2) + [""])[:3]
    return body, version, int(status), location.strip()


def s_client(certs, *args, cert=True, other=False, port=8000):
    """An openssl s_client command line that verifies the server and sends nothing."""
    argv = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", SERVER_NAME,
            "-CAfile", str(certs.ca), "-verify_return_error", "-brief"]
    if cert:
        c, k = (certs.other_client_cert, certs.other_client_key) if other else (certs.client_cert,
                                                                                 certs.client_key)
        argv += ["-cert", str(c), "-key", str(k)]
    return argv + list(args)


def negotiated_cipher(result):
    """The suite an s_client -brief run agreed on, or None when the handshake failed."""
    m = re.search(r"^Ciphersuite: (\S+)", result.stderr, re.M)
    return m.group(1) if m and result.returncode == 0 else None


def tls_client(sb, certs, port=8000, alpn="http/1.1"):
    """A TLS socket (Python ssl) to hubward inside the sandbox, presenting the client certificate."""
    ctx = ssl.create_default_context(cafile=str(certs.ca))
    ctx.load_cert_chain(str(certs.client_cert), str(certs.client_key))
    ctx.set_alpn_protocols([alpn])
    return ctx.wrap_socket(sb.connect(port), server_hostname=SERVER_NAME)

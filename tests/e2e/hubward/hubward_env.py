"""hubward in a sandbox: its fixed files, a quiet firewall, and the client command lines the tests use."""
import re
import ssl

from harness import SERVER_NAME, program_path

LOG_DIR = "/var/opt/vorlin/log/hubward"
LOG_FILE = LOG_DIR + "/hubward.log"
CERT_DIR = "/etc/opt/vorlin/certs"
CIPHER_FILE = "/etc/opt/vorlin/hubward/cipher.config"
DATED = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "  # the plain process logger's prefix
NOT_FOUND = "404 page not found\n"


def install(sb, certs, ciphers=None, log_dir=True, trusted=("ca",)):
    """Lays out hubward's fixed files: trusted CA files, the server key pair, the log directory, the
    cipher file (text, when given), and a firewall that reports every port as open already."""
    sb.mkdir(CERT_DIR)
    for name in trusted:
        sb.write(f"{CERT_DIR}/{name}.pem", getattr(certs, name).read_bytes())
    sb.write("/etc/ssl/servercerts/servercert.pem", certs.server_cert.read_bytes())
    sb.write("/etc/ssl/servercerts/serverkey.pem", certs.server_key.read_bytes(), mode=0o600)
    if log_dir:
        sb.mkdir(LOG_DIR)
    if ciphers is not None:
        sb.write(CIPHER_FILE, ciphers)
    fw = sb.fake("/usr/bin/firewall-cmd")
    fw.on("--get-default-zone", stdout="public\n")
    fw.on("*--query-port=*", stdout="yes\n")
    return fw


def start(sb, certs, port=8000, wait=True, env=None, wrapper=(), **files):
    """Installs the files (see install) and starts hubward; waits for its listener unless wait=False.
    wrapper: a command that execs hubward in its place (["prlimit", "--nofile=64:64", "--"])."""
    firewall = install(sb, certs, **files)
    proc = sb.guard(sb.start([*wrapper, program_path("hubward")], env=env, name="hubward"), log=LOG_FILE)
    proc.firewall = firewall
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

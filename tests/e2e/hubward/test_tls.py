"""hubward's TLS door: who may connect, with which versions, and what the trusted-issuer directory does."""
import re
import ssl

import pytest

import hubward_env as hw
from harness import SERVER_NAME, program_path, wait_until


@pytest.fixture
def hub(sandbox, certs):
    return hw.start(sandbox, certs)


@pytest.mark.parametrize("http", ["1.1", "2"])
def test_client_with_trusted_certificate_is_served_over_both_protocols(sandbox, certs, hub, http):
    body, version, status, _ = hw.parse_curl(sandbox.run(hw.curl(certs, "/no/route", http=http)))
    assert (version, status, body) == (http, 404, hw.NOT_FOUND)


def test_nghttp_speaks_h2_with_a_client_certificate(sandbox, certs, hub):
    r = sandbox.run(["nghttp", "-v", "-H", ":method: POST", f"--cert={certs.client_cert}",
                     f"--key={certs.client_key}", f"https://{SERVER_NAME}:8000/no/route",
                     "--data=/dev/null"],
                    env={"SSL_CERT_FILE": str(certs.ca)}, input="")
    # nghttp exits 0 even when it failed: the verdict is in its output.
    out = r.stdout + r.stderr
    assert "recv HEADERS frame" in out and ":status: 404" in out, out
    assert hw.NOT_FOUND.strip() in r.stdout


# Refused clients: the handshake (or, under TLS 1.3, the first read after it) fails; no HTTP answer.
@pytest.mark.parametrize("case, args", [
    ("no certificate, TLS 1.2", dict(cert=False, extra=["--tls-max", "1.2"])),
    ("no certificate, TLS 1.3", dict(cert=False)),
    ("untrusted issuer, TLS 1.2", dict(other=True, extra=["--tls-max", "1.2"])),
    ("untrusted issuer, TLS 1.3", dict(other=True)),
    ("TLS 1.1", dict(extra=["--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT:@SECLEVEL=0"])),
])
def test_refused_clients_get_no_http_answer(sandbox, certs, hub, case, args):
    r = sandbox.run(hw.curl(certs, "/no/route", **args))
    # 35: handshake failed. Under TLS 1.3 the refusal arrives after the client's handshake completed,
    # so curl fails when it sends (55) or reads (56).
    assert r.returncode in (35, 55, 56), (case, r.returncode, r.stderr)
    assert r.stdout.endswith("|0 000 "), r.stdout  # no HTTP status was received
    assert hub.running()


@pytest.mark.parametrize("case, args, alert", [
    ("no certificate", dict(cert=False), r"alert (handshake failure|certificate required)"),
    ("untrusted issuer", dict(other=True), r"alert (unknown ca|bad certificate|certificate unknown)"),
    ("TLS 1.1", dict(extra=("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")),
     r"alert protocol version|no protocols available|unsupported protocol"),
])
def test_s_client_handshake_is_refused_under_tls12(sandbox, certs, hub, case, args, alert):
    extra = args.pop("extra", ("-tls1_2",))
    r = sandbox.run(hw.s_client(certs, *extra, **args), input="")
    assert r.returncode != 0 and hw.negotiated_cipher(r) is None, (case, r.stderr)
    assert re.search(alert, r.stderr), (case, r.stderr)


def test_tls13_without_certificate_is_refused_after_the_handshake(sandbox, certs, hub):
    ctx = ssl.create_default_context(cafile=str(certs.ca))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    with ctx.wrap_socket(sandbox.connect(8000), server_hostname=SERVER_NAME) as tls:
        # Nothing is sent: unread request bytes would make the server's close a reset that can
        # overtake its alert.
        with pytest.raises(ssl.SSLError, match="CERTIFICATE_REQUIRED|certificate required"):
            tls.recv(1024)


def test_every_pem_file_in_the_directory_adds_its_issuers(sandbox, certs):
    # Both CAs in one file after a file without any certificate: both clients are accepted.
    sandbox.write(f"{hw.CERT_DIR}/0-notes.txt", "no certificate in here\n")
    sandbox.write(f"{hw.CERT_DIR}/bundle.pem", certs.other_ca.read_bytes() + certs.ca.read_bytes())
    hw.start(sandbox, certs, trusted=())
    for other in (False, True):
        _, _, status, _ = hw.parse_curl(sandbox.run(hw.curl(certs, "/x", other=other)))
        assert status == 404


def break_directory(sandbox, how):
    if how == "empty":
        for entry in sandbox.path(hw.CERT_DIR).iterdir():
            entry.unlink()
    else:
        sandbox.mkdir(f"{hw.CERT_DIR}/sub")


BROKEN_DIRECTORY_LINES = {
    "empty": [r'level=error msg="Error while setting the client parameters, err: .*, Going down\.\.\."'],
    "subdirectory": [r'level=error msg="Error while reading file /etc/opt/vorlin/certs/sub with error read '
                     r'/etc/opt/vorlin/certs/sub: is a directory"',
                     r'level=error msg="Error while setting the client parameters, err: read '
                     r'/etc/opt/vorlin/certs/sub: is a directory, Going down\.\.\."'],
}


@pytest.mark.parametrize("how", ["empty", "subdirectory"])
def test_broken_certificate_directory_ends_the_start_up_before_anything_else(sandbox, certs, how):
    # The outbound client reads the directory first and refuses both: the process ends with 255
    # before the bootstrap, the firewall or the server.
    fw = hw.install(sandbox, certs)
    break_directory(sandbox, how)
    hub = sandbox.start([program_path("hubward")], name="hubward")
    assert hub.wait() == 255
    lines = sandbox.read(hw.LOG_FILE).splitlines()
    assert len(lines) == len(BROKEN_DIRECTORY_LINES[how]), lines
    for line, pattern in zip(lines, BROKEN_DIRECTORY_LINES[how]):
        assert re.fullmatch(r'time="[^"]+" ' + pattern, line), line
    assert fw.calls == [] and fw.ostra.requests() == []
    assert 8000 not in sandbox.listening_ports()


def start_then_break_directory(sandbox, certs, how):
    """Starts hubward, holds its start-up at the firewall step (after the outbound client has read the
    certificate directory), breaks the directory and lets the start-up go on to the server."""
    hw.install(sandbox, certs)
    release = sandbox.scratch / "firewall-release"
    fw = sandbox.fake("/usr/bin/firewall-cmd")
    fw.on("--get-default-zone", stdout="public\n", wait_for=release)
    fw.on("*--query-port=*", stdout="yes\n")
    hub = sandbox.guard(sandbox.start([program_path("hubward")], name="hubward"), log=hw.LOG_FILE)
    wait_until(lambda: fw.calls, 30, "the firewall step")
    break_directory(sandbox, how)
    release.touch()
    return hub


def test_empty_certificate_directory_refuses_every_client_but_keeps_serving(sandbox, certs):
    hub = start_then_break_directory(sandbox, certs, "empty")
    sandbox.wait_port(8000, proc=hub)
    for other in (False, True):
        r = sandbox.run(hw.curl(certs, "/x", other=other, extra=["--tls-max", "1.2"]))
        assert r.returncode == 35, r.stderr
    hub.assert_stays_up(0.2)
    assert 8000 in sandbox.listening_ports()


def test_subdirectory_in_certificate_directory_stops_serving_but_not_the_process(sandbox, certs):
    hub = start_then_break_directory(sandbox, certs, "subdirectory")
    line = sandbox.wait_file(hw.LOG_FILE, r'^time="[^"]+" level=error msg="Error while reading file '
                                          r'/etc/opt/vorlin/certs/sub with error .*"$')
    assert "is a directory" in line.group(0).lower()
    hub.assert_stays_up(1.0)
    assert 8000 not in sandbox.listening_ports()
    assert hub.stop() == 0

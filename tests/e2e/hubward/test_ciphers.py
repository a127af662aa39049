"""The TLS 1.2 suite list from the cipher file: which suites a client can get, and lists HTTP/2 forbids."""
import re

import pytest

import hubward_env as hw

AES128 = "ECDHE-RSA-AES128-GCM-SHA256"
AES256 = "ECDHE-RSA-AES256-GCM-SHA384"
CHACHA = "ECDHE-RSA-CHACHA20-POLY1305"
CBC = "ECDHE-RSA-AES128-SHA"


def offered(sandbox, certs, suite):
    """The suite agreed when a TLS 1.2 client offers only `suite` (None: refused)."""
    return hw.negotiated_cipher(sandbox.run(hw.s_client(certs, "-tls1_2", "-cipher", suite), input=""))


@pytest.mark.parametrize("case, text, accepted, refused", [
    ("unknown, lower-case, blank and comment lines only: defaults",
     "\n# TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\ntls_ecdhe_rsa_with_aes_256_gcm_sha384\nTLS_NO_SUCH\n \n",
     [AES128, AES256, CHACHA], []),
    ("one suite, indented, CRLF", "  TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 \r\n", [AES128], [AES256, CHACHA]),
    ("a duplicate is harmless",
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\nTLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n", [AES128, AES256], [CHACHA, CBC]),
    ("misspelt names are skipped, good ones kept",
     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA38\nTLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256\n"
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n", [CHACHA, AES128], [AES256]),
])
def test_cipher_file_selects_tls12_suites(sandbox, certs, case, text, accepted, refused):
    hw.start(sandbox, certs, ciphers=text)
    got = {suite: offered(sandbox, certs, suite) for suite in accepted + refused}
    assert got == {**{s: s for s in accepted}, **{s: None for s in refused}}, case
    # TLS 1.3 keeps its own suites whatever the file says, and HTTP/2 stays available.
    r = sandbox.run(hw.s_client(certs, "-tls1_3"), input="")
    assert hw.negotiated_cipher(r) in ("TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                       "TLS_CHACHA20_POLY1305_SHA256"), r.stderr
    _, version, status, _ = hw.parse_curl(sandbox.run(hw.curl(certs, "/x", http="2")))
    assert (version, status) == ("2", 404)


def test_missing_cipher_file_is_reported_and_defaults_apply(sandbox, certs):
    hub = hw.start(sandbox, certs)
    assert offered(sandbox, certs, AES256) == AES256
    assert re.search(r"^Error reading config file .*no such file or directory$", hub.stdout,
                     re.M | re.I), hub.stdout
    log = sandbox.read(hw.LOG_FILE)
    assert re.search(r'^time="[^"]+" level=error msg="Error while getting cipher suit"$', log, re.M), log
    # The information line before it is below the initial level "Error".
    assert "Getting cipher suit from config file" not in log


@pytest.mark.parametrize("case, text", [
    ("CBC suites only", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\nTLS_ECDHE_RSA_WITH_AES_256_CBC_SHA\n"),
    ("no AES-128-GCM suite", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"),
    ("approved suite after a prohibited one",
     "TLS_RSA_WITH_AES_128_GCM_SHA256\nTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"),
])
def test_suite_list_unfit_for_http2_ends_the_process(sandbox, certs, case, text):
    hub = hw.start(sandbox, certs, ciphers=text, wait=False)
    assert hub.wait(15) == 1, case
    last = hub.stderr.rstrip("\n").splitlines()[-1]
    assert re.fullmatch(hw.DATED + r"\S.*", last), hub.stderr
    assert "Starting https web server" not in last

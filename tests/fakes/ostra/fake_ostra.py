#!/usr/bin/python3
"""A scripted stand-in for OSTRA: an HTTPS server with mutual TLS that answers each path from a script
and records every request it receives.

    fake_ostra.py SCRIPT.json

The script (JSON):

    {
      "cert": "server.crt", "key": "server.key",   # OSTRA's certificate (chain) and key
      "client_ca": "ca.crt",                        # client certificates must chain to these
      "host": "127.0.0.1", "port": 0,               # 0: any free port
      "tls_min": "1.2", "tls_max": "1.3",           # "1.1" serves old clients (security level 0)
      "record": "requests.jsonl",                   # one JSON line per request, written before answering
      "routes": {
        "/api/v1/config/srv/getagtconf": [
          {"status": 404, "body": "not yet"},
          {"status": 200, "body": "{...}", "delay": 0.5, "headers": {"Content-Type": "application/json"}},
          {"close": true}                           # no answer at all: the connection is closed
        ]
      },
      "tokens": {"access_ttl": 3600, "refresh_ttl": 7200}   # the computed paths below, with the
    }                                                      # lifetimes ("exp" - now) of issued tokens

A path's answers are used in order, the last one for every request after. Unknown paths answer 404.
Once listening it prints "listening PORT" on standard output. SIGTERM ends it.

A path whose answer must be computed from the request gets a function in COMPUTED, used only when the
script has "tokens"; scripted answers still win when the script names the path, and "compute": true
in a scripted answer hands that one request to the function (after its delay). Computed paths:

- "/api/v1/auth/srv/gettoken": a new pair of tokens (JWTs signed with a key of the fake's own, "sub"
  the requested name, "exp" now plus the lifetime) as {"uid", "reftoken", "authtoken"}.
- "/api/v1/auth/srv/refauthtkn", "/api/v1/auth/srv/refreftkn": 401 unless "Authorization" is a
  refresh token it issued; else the body's tokens with the access (or refresh) token renewed.
- "/api/v1/dashboard/register": 401 unless "Authorization" is an access token it issued, else 200.
Expiry is not enforced: the tests decide when tokens are renewed.
"""

import base64
import hashlib
import hmac
import itertools
import json
import signal
import ssl
import sys
import threading
import time
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSIONS = {
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}

# path -> function(request: dict, script: dict) -> answer dict ({"status", "body", "headers"})
COMPUTED = {}


class Tokens:
    """The tokens this fake has issued, to tell its own from anything else."""

    KEY = b"fake-ostra-signing-key"

    def __init__(self):
        self.lock = threading.Lock()
        self.serial = itertools.count(1)
        self.access = set()
        self.refresh = set()

    @staticmethod
    def segment(data):
        return base64.urlsafe_b64encode(json.dumps(data, separators=(",", ":")).encode()).rstrip(b"=").decode()

    def issue(self, kind, name, ttl):
        head = self.segment({"alg": "HS256", "typ": "JWT"})
        with self.lock:
            jti = next(self.serial)
        claims = self.segment({"sub": name, "typ": kind, "jti": jti, "exp": int(time.time()) + int(ttl)})
        signature = hmac.new(self.KEY, f"{head}.{claims}".encode(), hashlib.sha256).digest()
        token = f"{head}.{claims}." + base64.urlsafe_b64encode(signature).rstrip(b"=").decode()
        with self.lock:
            (self.access if kind == "access" else self.refresh).add(token)
        return token

    def known(self, kind, token):
        with self.lock:
            return token in (self.access if kind == "access" else self.refresh)


TOKENS = Tokens()


def json_answer(data):
    return {"status": 200, "body": json.dumps(data), "headers": {"Content-Type": "application/json"}}


def ttl(settings, kind):
    return settings.get("tokens", {}).get(kind + "_ttl", 3600 if kind == "access" else 7200)


def login(request, settings):
    try:
        name = json.loads(request["body"]).get("name", "")
    except ValueError:
        return {"status": 400, "body": "bad login request"}
    return json_answer({"uid": "", "reftoken": TOKENS.issue("refresh", name, ttl(settings, "refresh")),
                        "authtoken": TOKENS.issue("access", name, ttl(settings, "access"))})


def renew(kind):
    def answer(request, settings):
        if not TOKENS.known("refresh", request["headers"].get("Authorization", "")):
            return {"status": 401, "body": "unknown refresh token"}
        try:
            body = json.loads(request["body"])
        except ValueError:
            return {"status": 400, "body": "bad renewal request"}
        field = "authtoken" if kind == "access" else "reftoken"
        body[field] = TOKENS.issue(kind, "renewed", ttl(settings, kind))
        return json_answer(body)
    return answer


def register(request, settings):
    if not TOKENS.known("access", request["headers"].get("Authorization", "")):
        return {"status": 401, "body": "unknown access token"}
    return {"status": 200, "body": ""}


COMPUTED.update({
    "/api/v1/auth/srv/gettoken": login,
    "/api/v1/auth/srv/refauthtkn": renew("access"),
    "/api/v1/auth/srv/refreftkn": renew("refresh"),
    "/api/v1/dashboard/register": register,
})


class Script:
    def __init__(self, settings):
        self.settings = settings
        self.lock = threading.Lock()
        self.used = {}  # path -> answers given so far
        self.record = open(settings["record"], "a", encoding="utf-8") if settings.get("record") else None

    def answer(self, request):
        path = request["path"]
        with self.lock:
            if self.record:
                self.record.write(json.dumps(request) + "\n")
                self.record.flush()
            answers = self.settings.get("routes", {}).get(path)
            if answers:
                n = self.used.get(path, 0)
                self.used[path] = n + 1
                return answers[min(n, len(answers) - 1)]
        if path in COMPUTED and "tokens" in self.settings:
            return COMPUTED[path](request, self.settings)
        return {"status": 404, "body": "404 page not found\n"}


def client_common_name(sock):
    cert = sock.getpeercert() or {}
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        request = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body,
            "client_cn": client_common_name(self.connection),
        }
        answer = self.server.script.answer(request)
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("close"):
            self.close_connection = True
            return
        if answer.get("compute") and request["path"] in COMPUTED:
            answer = COMPUTED[request["path"]](request, self.server.script.settings)
        data = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def log_message(self, fmt, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, script, context):
        self.script = script
        self.context = context
        super().__init__((script.settings.get("host", "127.0.0.1"), script.settings.get("port", 0)), Handler)

    # The handshake runs on the request's own thread, so a stalled client holds up nobody else.
    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass


def make_context(settings):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = VERSIONS[settings.get("tls_min", "1.2")]
    ctx.maximum_version = VERSIONS[settings.get("tls_max", "1.3")]
    if ctx.minimum_version < ssl.TLSVersion.TLSv1_2:  # only ever asked for to be refused
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(settings["cert"], settings["key"])
    if settings.get("client_ca"):
        ctx.load_verify_locations(settings["client_ca"])
        ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def main():
    warnings.filterwarnings("ignore", category=DeprecationWarning)  # TLS 1.1 on purpose
    with open(sys.argv[1], encoding="utf-8") as f:
        settings = json.load(f)
    server = Server(Script(settings), make_context(settings))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

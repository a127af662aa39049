#!/usr/bin/python3
"""A real ZooKeeper 3.8 for the czk tests, behind a small TCP relay, and a second client (kazoo).

Started once per test binary: makes the certificates, starts the server with TLS and required client
certificates, and says so on standard output as one JSON line. Then it answers one JSON command per
line of standard input with one JSON line. The relay lets a test cut the agent off the server long
enough for the server to expire its session (told by the server's own log line, not by a clock).

Commands: set/get/delete/create (kazoo, authenticated as the agents' digest user), wipe (the whole
/tandrel tree), restart (the same server, data and port), cut, wait_expired, heal, stop.
"""
import datetime
import logging
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from kazoo.client import KazooClient
from kazoo.security import make_digest_acl_credential, OPEN_ACL_UNSAFE

USER, PASSWORD = "agents", "z00-secret"


def key():
    return ec.generate_private_key(ec.SECP256R1())


def cert(subject_cn, pub, issuer_cn, issuer_key, ca=False, dns=(), usages=()):
    now = datetime.datetime.utcnow()
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]))
         .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn)]))
         .public_key(pub).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1))
         .not_valid_after(now + datetime.timedelta(days=2))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if dns:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(d) for d in dns]), critical=False)
    if usages:
        b = b.add_extension(x509.ExtendedKeyUsage(list(usages)), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def pem_cert(c):
    return c.public_bytes(serialization.Encoding.PEM)


def pem_key(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def make_certs(d):
    ca_key, other_key = key(), key()
    ca = cert("zk test ca", ca_key.public_key(), "zk test ca", ca_key, ca=True)
    other = cert("unrelated ca", other_key.public_key(), "unrelated ca", other_key, ca=True)
    srv_key, cli_key = key(), key()
    # Valid for "localhost" only: dialling 127.0.0.1 must be refused by the name check.
    srv = cert("zookeeper", srv_key.public_key(), "zk test ca", ca_key, dns=["localhost"],
               usages=[ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH])
    cli = cert("agent", cli_key.public_key(), "zk test ca", ca_key,
               usages=[ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.SERVER_AUTH])
    files = {
        "ca": write(f"{d}/ca.pem", pem_cert(ca)),
        "server": write(f"{d}/server.pem", pem_key(srv_key) + pem_cert(srv) + pem_cert(ca), 0o600),
        "client_cert": write(f"{d}/good/certs/servercert.pem", pem_cert(cli)),
        "client_key": write(f"{d}/good/certs/serverkey.pem", pem_key(cli_key), 0o600),
    }
    write(f"{d}/good/certs/rootCAs/SSCert.pem", pem_cert(ca))
    # The same layout trusting an unrelated CA: a client using it refuses the server.
    write(f"{d}/bad/certs/rootCAs/SSCert.pem", pem_cert(other))
    write(f"{d}/bad/certs/servercert.pem", pem_cert(cli))
    write(f"{d}/bad/certs/serverkey.pem", pem_key(cli_key), 0o600)
    return files


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Server:
    CLASSPATH = ":".join(f"/usr/share/java/{j}.jar" for j in
                         ("zookeeper", "zookeeper-jute", "netty-codec", "netty-resolver", "netty-buffer",
                          "netty-common", "netty-handler", "netty-transport",
                          "netty-transport-native-epoll", "netty-transport-native-unix-common",
                          "slf4j-api", "slf4j-simple"))

    def __init__(self, d, files):
        self.d, self.port = d, free_port()
        os.makedirs(f"{d}/data", exist_ok=True)
        cfg = f"""tickTime=500
minSessionTimeout=1000
maxSessionTimeout=10000
dataDir={d}/data
secureClientPort={self.port}
secureClientPortAddress=127.0.0.1
serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory
ssl.keyStore.location={files['server']}
ssl.keyStore.type=PEM
ssl.trustStore.location={files['ca']}
ssl.trustStore.type=PEM
ssl.clientAuth=need
ssl.enabledProtocols=TLSv1.3,TLSv1.2
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr
"""
        write(f"{d}/zoo.cfg", cfg.encode())
        self.lines, self.cv, self.proc = [], threading.Condition(), None

    def start(self):
        self.proc = subprocess.Popen(
            ["java", "-Xmx64m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
             "-Dorg.slf4j.simpleLogger.defaultLogLevel=info", "-Dzookeeper.admin.enableServer=false",
             "-cp", self.CLASSPATH, "org.apache.zookeeper.server.ZooKeeperServerMain", f"{self.d}/zoo.cfg"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        mark = len(self.lines)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        if not self.wait_line("binding to port", mark):
            raise RuntimeError("zookeeper did not start:\n" + "\n".join(self.lines[-30:]))

    def _read(self, proc):
        for raw in proc.stdout:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").rstrip())
                self.cv.notify_all()
        with self.cv:
            self.lines.append("<server ended>")
            self.cv.notify_all()

    def wait_line(self, needle, start, timeout=60):
        with self.cv:
            return self.cv.wait_for(lambda: any(needle in l for l in self.lines[start:])
                                    or "<server ended>" in self.lines[start:], timeout) and \
                any(needle in l for l in self.lines[start:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait()


class Relay:
    """Forwards 127.0.0.1:port to the server; cut() drops every connection and refuses new ones."""

    def __init__(self, target):
        self.target, self.cut_off, self.conns = target, False, []
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            c, _ = self.lsock.accept()
            with self.lock:
                if self.cut_off:
                    c.close()
                    continue
            try:
                s = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            with self.lock:
                self.conns += [c, s]
            threading.Thread(target=self._pump, args=(c, s), daemon=True).start()

    def _pump(self, a, b):
        try:
            while True:
                r, _, _ = select.select([a, b], [], [])
                for x in r:
                    data = x.recv(65536)
                    if not data:
                        raise OSError
                    (b if x is a else a).sendall(data)
        except OSError:
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                x.close()

    def cut(self):
        with self.lock:
            self.cut_off = True
            conns, self.conns = self.conns, []
        for x in conns:
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def heal(self):
        with self.lock:
            self.cut_off = False


def main():
    logging.basicConfig(level=logging.CRITICAL)  # kazoo's reconnection chatter is expected here
    d = sys.argv[1]
    files = make_certs(d)
    server = Server(d, files)
    server.start()
    relay = Relay(server.port)
    kz = KazooClient(hosts=f"localhost:{server.port}", use_ssl=True, ca=files["ca"],
                     certfile=files["client_cert"], keyfile=files["client_key"],
                     auth_data=[("digest", f"{USER}:{PASSWORD}")], timeout=10)
    kz.start(timeout=30)
    out = sys.stdout

    def reply(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    reply({"ready": True, "port": server.port, "relay_port": relay.port, "user": USER, "password": PASSWORD,
           "acl_id": make_digest_acl_credential(USER, PASSWORD)})
    mark = 0
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        try:
            if op == "set":
                kz.set(cmd["path"], cmd["data"].encode())
                reply({"ok": True})
            elif op == "get":
                data, stat = kz.get(cmd["path"])
                acl, _ = kz.get_acls(cmd["path"])
                reply({"ok": True, "data": data.decode(), "version": stat.version,
                       "acl": [[a.perms, a.id.scheme, a.id.id] for a in acl]})
            elif op == "delete":
                kz.delete(cmd["path"], recursive=cmd.get("recursive", False))
                reply({"ok": True})
            elif op == "create":
                kz.create(cmd["path"], cmd.get("data", "").encode(), acl=OPEN_ACL_UNSAFE, makepath=True)
                reply({"ok": True})
            elif op == "wipe":
                if kz.exists("/tandrel"):
                    kz.delete("/tandrel", recursive=True)
                reply({"ok": True})
            elif op == "restart":
                server.stop()
                server.start()
                reply({"ok": True})
            elif op == "cut":
                mark = len(server.lines)
                relay.cut()
                reply({"ok": True})
            elif op == "wait_expired":
                reply({"ok": server.wait_line("Expiring session", mark)})
            elif op == "heal":
                relay.heal()
                reply({"ok": True})
            elif op == "stop":
                break
            else:
                reply({"ok": False, "error": "unknown op " + op})
        except Exception as e:  # the test reads the failure from the reply
            reply({"ok": False, "error": f"{type(e).__name__}: {e}"})
    try:
        kz.stop()
    finally:
        server.stop()
    reply({"ok": True})


if __name__ == "__main__":
    main()

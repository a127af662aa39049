"""Test certificates: a trusted CA with a server and a client certificate, and a second, untrusted CA
with its own client certificate. Written once per test session as PEM files."""
import datetime
import ipaddress
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SERVER_NAME = "agent.test"
CLIENT_NAME = "ostra.test"


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject_cn, key, issuer_cert=None, issuer_key=None, ca=False, eku=None, sans=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(_name(subject_cn))
         .issuer_name(issuer_cert.subject if issuer_cert else _name(subject_cn))
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False),
                            critical=True)
        b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    else:
        b = b.add_extension(x509.KeyUsage(True, False, True, False, False, False, False, False, False),
                            critical=True)
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(list(sans)), critical=False)
    return b.sign(issuer_key or key, hashes.SHA256())


def _pem_cert(c):
    return c.public_bytes(serialization.Encoding.PEM)


def _pem_key(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


@dataclass
class Certs:
    """Paths of the PEM files. *_pem files hold certificate and key together (for `ab -E` and the like)."""
    dir: Path
    ca: Path
    server_cert: Path
    server_key: Path
    client_cert: Path
    client_key: Path
    client_pem: Path
    other_ca: Path
    other_client_cert: Path
    other_client_key: Path


def make_certs(directory):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    files = {}

    def put(name, data):
        (d / name).write_bytes(data)
        files[name] = d / name

    ca_key = _key()
    ca = _cert("Vorlin Test CA", ca_key, ca=True)
    server_key = _key()
    server = _cert(SERVER_NAME, server_key, ca, ca_key, eku=[ExtendedKeyUsageOID.SERVER_AUTH,
                                                              ExtendedKeyUsageOID.CLIENT_AUTH],
                   sans=[x509.DNSName(SERVER_NAME), x509.DNSName("localhost"),
                         x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                         x509.IPAddress(ipaddress.ip_address("::1"))])
    client_key = _key()
    client = _cert(CLIENT_NAME, client_key, ca, ca_key, eku=[ExtendedKeyUsageOID.CLIENT_AUTH])
    other_ca_key = _key()
    other_ca = _cert("Untrusted Test CA", other_ca_key, ca=True)
    other_client_key = _key()
    other_client = _cert(CLIENT_NAME, other_client_key, other_ca, other_ca_key,
                         eku=[ExtendedKeyUsageOID.CLIENT_AUTH])

    put("ca.crt", _pem_cert(ca))
    put("server.crt", _pem_cert(server))
    put("server.key", _pem_key(server_key))
    put("client.crt", _pem_cert(client))
    put("client.key", _pem_key(client_key))
    put("client.pem", _pem_cert(client) + _pem_key(client_key))
    put("other-ca.crt", _pem_cert(other_ca))
    put("other-client.crt", _pem_cert(other_client))
    put("other-client.key", _pem_key(other_client_key))
    return Certs(dir=d, ca=files["ca.crt"], server_cert=files["server.crt"],
                 server_key=files["server.key"], client_cert=files["client.crt"],
                 client_key=files["client.key"], client_pem=files["client.pem"],
                 other_ca=files["other-ca.crt"], other_client_cert=files["other-client.crt"],
                 other_client_key=files["other-client.key"])

"""Test certificate authority and the server certificate it signs.

Both are created once per state directory and reused afterwards, so an agent
that was pointed at the CA file keeps trusting a restarted server.
"""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_FILE = "ca.pem"
CA_KEY_FILE = "ca.key"
CERT_FILE = "server.pem"
KEY_FILE = "server.key"

SERVER_IPS = ("127.0.0.1",)
SERVER_DNS = ("localhost",)

# Renew a little before expiry so a long-lived state directory never serves
# an expired certificate.
_RENEW_MARGIN = datetime.timedelta(days=2)


class CertPaths:
    def __init__(self, directory):
        self.directory = directory
        self.ca_file = os.path.join(directory, CA_FILE)
        self.ca_key_file = os.path.join(directory, CA_KEY_FILE)
        self.cert_file = os.path.join(directory, CERT_FILE)
        self.key_file = os.path.join(directory, KEY_FILE)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _write_private(path, data):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _write_public(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def _load_cert(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def _load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def _still_valid(cert):
    return cert.not_valid_after - _RENEW_MARGIN > _now()


def _make_ca():
    key = _new_key()
    name = x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Corvanta Development"),
        x509.NameAttribute(NameOID.COMMON_NAME, "Corvanta Development Test CA"),
    ])
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=False, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def _make_server_cert(ca_key, ca_cert):
    key = _new_key()
    now = _now()
    sans = [x509.IPAddress(ipaddress.ip_address(ip)) for ip in SERVER_IPS]
    sans += [x509.DNSName(name) for name in SERVER_DNS]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Corvanta Development"),
            x509.NameAttribute(NameOID.COMMON_NAME, SERVER_IPS[0]),
        ]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=825))
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def ensure_certificates(directory):
    """Returns the certificate paths, creating or renewing what is missing."""
    os.makedirs(directory, mode=0o700, exist_ok=True)
    paths = CertPaths(directory)

    ca_key = ca_cert = None
    if os.path.exists(paths.ca_file) and os.path.exists(paths.ca_key_file):
        try:
            ca_cert = _load_cert(paths.ca_file)
            ca_key = _load_key(paths.ca_key_file)
            if not _still_valid(ca_cert):
                ca_key = ca_cert = None
        except (ValueError, OSError):
            ca_key = ca_cert = None
    new_ca = ca_cert is None
    if new_ca:
        ca_key, ca_cert = _make_ca()
        _write_private(paths.ca_key_file, _key_pem(ca_key))
        _write_public(paths.ca_file, ca_cert.public_bytes(serialization.Encoding.PEM))

    renew = new_ca or not (os.path.exists(paths.cert_file) and os.path.exists(paths.key_file))
    if not renew:
        try:
            cert = _load_cert(paths.cert_file)
            _load_key(paths.key_file)
            renew = cert.issuer != ca_cert.subject or not _still_valid(cert)
        except (ValueError, OSError):
            renew = True
    if renew:
        key, cert = _make_server_cert(ca_key, ca_cert)
        _write_private(paths.key_file, _key_pem(key))
        _write_public(paths.cert_file, cert.public_bytes(serialization.Encoding.PEM))
    return paths

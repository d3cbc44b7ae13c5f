"""The server as a process: loopback only, certificates, end with its parent."""

import ipaddress
import os
import subprocess
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes

from helpers import PYTHON, start_server

HERE = os.path.dirname(os.path.abspath(__file__))


def _listening_addresses(pid):
    """Local (address, port) of the listening TCP sockets of a process."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    out = []
    for table, width in (("tcp", 4), ("tcp6", 16)):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state != "0A" or inode not in inodes:  # 0A: LISTEN
                    continue
                addr, port = local.split(":")
                raw = bytes.fromhex(addr)
                if width == 4:
                    raw = raw[::-1]
                else:
                    raw = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                out.append((str(ipaddress.ip_address(raw)), int(port, 16)))
    return out


def test_listens_on_loopback_only(server):
    listening = _listening_addresses(server.info["pid"])
    ports = {server.info[k] for k in ("https_port", "wamp_port", "control_port", "upload_port")}
    assert {port for _, port in listening} == ports
    assert {addr for addr, _ in listening} == {"127.0.0.1"}


def test_certificate_is_made_once_and_names_loopback(tmp_path):
    proc, info = start_server(str(tmp_path))
    try:
        with open(info["cert_file"], "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(info["ca_file"], "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
    finally:
        proc.terminate()
        proc.wait(10)
    sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert sans.get_values_for_type(x509.IPAddress) == [ipaddress.ip_address("127.0.0.1")]
    assert sans.get_values_for_type(x509.DNSName) == ["localhost"]
    assert cert.public_key().key_size == 2048
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
    assert cert.issuer == ca.subject

    proc, again = start_server(str(tmp_path))
    proc.terminate()
    proc.wait(10)
    with open(again["ca_file"], "rb") as f:
        assert x509.load_pem_x509_certificate(f.read()).fingerprint(hashes.SHA256()) == \
            ca.fingerprint(hashes.SHA256())


def _gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        # A zombie of an orphan is reaped by init; look at its state too.
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split()[2] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def test_ends_when_its_parent_ends(tmp_path):
    # A short-lived parent starts the server and exits without stopping it.
    parent = subprocess.run(
        [PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n"
         "from helpers import start_server\n"
         "proc, info = start_server(%r)\n"
         "print(info['pid'])" % (HERE, str(tmp_path))],
        capture_output=True, text=True, timeout=30, check=True)
    pid = int(parent.stdout.strip())
    assert _gone(pid, 5), "devserver %d outlived its parent" % pid

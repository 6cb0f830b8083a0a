"""Throw-away test PKI: a CA and a server certificate for 127.0.0.1 / localhost.

The fakes of outside services serve HTTPS with the server certificate; the code under test trusts the CA
through SSL_CERT_FILE. A process trusts one such file, so fakes that run side by side share one CA: give
them the same folder and different names. Nothing here is fit for anything but tests.
"""

from __future__ import annotations

import datetime
import ipaddress
import os
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@dataclass(frozen=True)
class TestPki:
    ca_file: Path  # PEM of the CA certificate: what clients trust (its key is ca.key beside it)
    cert_file: Path  # PEM of the server certificate
    key_file: Path  # PEM of the server's private key (unencrypted)


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write(path: Path, data: bytes, private: bool = False) -> None:
    path.write_bytes(data)
    if private:
        os.chmod(path, 0o600)


def _load_or_make_ca(out: Path, start: datetime.datetime, end: datetime.datetime):
    ca_pem, ca_key_pem = out / "ca.pem", out / "ca.key"
    if ca_pem.exists() and ca_key_pem.exists():
        ca_key = serialization.load_pem_private_key(ca_key_pem.read_bytes(), password=None)
        return ca_key, x509.load_pem_x509_certificate(ca_pem.read_bytes())
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(_name("vorra-toolbox test CA"))
        .issuer_name(_name("vorra-toolbox test CA"))
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    _write(
        ca_key_pem,
        ca_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
        private=True,
    )
    _write(ca_pem, ca_cert.public_bytes(serialization.Encoding.PEM))
    return ca_key, ca_cert


def make_test_pki(
    folder: str | os.PathLike,
    hosts: tuple[str, ...] = ("127.0.0.1", "localhost"),
    name: str = "server",
) -> TestPki:
    """Writes <name>.pem and <name>.key into `folder`, signed by the folder's ca.pem / ca.key (made on
    first use), and returns their paths."""
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    ca_key, ca_cert = _load_or_make_ca(out, start, end)

    sans: list[x509.GeneralName] = []
    for host in hosts:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(host)))
        except ValueError:
            sans.append(x509.DNSName(host))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(hosts[0]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    pki = TestPki(out / "ca.pem", out / f"{name}.pem", out / f"{name}.key")
    _write(pki.cert_file, cert.public_bytes(serialization.Encoding.PEM))
    _write(
        pki.key_file,
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
        private=True,
    )
    return pki

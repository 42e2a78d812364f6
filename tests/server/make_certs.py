"""Makes a fresh test CA and a certificate for localhost signed by it.

usage: make_certs.py <dir>  ->  ca.pem, ca.der, server.pem, server.key, and
untrusted.pem, untrusted.key: a self-signed localhost certificate that no
store trusts, to prove that the client really checks certificates.
       make_certs.py --check <dir>  ->  exit 0 when they are valid for a week
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "dravik-stub test CA")])
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))

    rogue_key = ec.generate_private_key(ec.SECP256R1())
    rogue_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    rogue = (x509.CertificateBuilder()
             .subject_name(rogue_name).issuer_name(rogue_name)
             .public_key(rogue_key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(days=1))
             .not_valid_after(now + datetime.timedelta(days=30))
             .add_extension(x509.SubjectAlternativeName([
                 x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
             .sign(rogue_key, hashes.SHA256()))

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
    write("ca.der", ca.public_bytes(serialization.Encoding.DER))
    write("server.pem", cert.public_bytes(serialization.Encoding.PEM))
    write("server.key", key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    write("untrusted.pem", rogue.public_bytes(serialization.Encoding.PEM))
    write("untrusted.key", rogue_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption()))


def still_valid(out_dir, days=7):
    """True when every certificate in the folder is valid for `days` more days."""
    limit = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    try:
        for name in ("ca.pem", "server.pem", "untrusted.pem"):
            with open(os.path.join(out_dir, name), "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            if cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) < limit:
                return False
        return all(os.path.exists(os.path.join(out_dir, n)) for n in ("ca.der", "server.key", "untrusted.key"))
    except (OSError, ValueError):
        return False


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(0 if still_valid(sys.argv[2]) else 1)
    main(sys.argv[1])

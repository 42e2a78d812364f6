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


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


# The IPv6 loopback twice: as the address Windows matches, and as the bracketed
# name Wine compares the host text with (it matches no IPv6 address entry).
LOCALHOST = x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                         x509.IPAddress(ipaddress.ip_address("::1")), x509.DNSName("[::1]")])


def certificate(subject, public_key, issuer, issuer_key, extensions):
    """A certificate valid from yesterday for 30 days; `extensions` are (extension, critical) pairs."""
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject).issuer_name(issuer)
               .public_key(public_key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30)))
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    return builder.sign(issuer_key, hashes.SHA256())


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = name("dravik-stub test CA")
    ca = certificate(ca_name, ca_key.public_key(), ca_name, ca_key, [
        (x509.BasicConstraints(ca=True, path_length=0), True),
        (x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                       crl_sign=True, encipher_only=False, decipher_only=False), True),
        (x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), False),
    ])

    key = ec.generate_private_key(ec.SECP256R1())
    cert = certificate(name("localhost"), key.public_key(), ca_name, ca_key, [
        (LOCALHOST, False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        (x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), False),
    ])

    rogue_key = ec.generate_private_key(ec.SECP256R1())
    rogue = certificate(name("localhost"), rogue_key.public_key(), name("localhost"), rogue_key, [(LOCALHOST, False)])

    def write(file_name, data):
        with open(os.path.join(out_dir, file_name), "wb") as f:
            f.write(data)

    def private_pem(private_key):
        return private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption())

    write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
    write("ca.der", ca.public_bytes(serialization.Encoding.DER))
    write("server.pem", cert.public_bytes(serialization.Encoding.PEM))
    write("server.key", private_pem(key))
    write("untrusted.pem", rogue.public_bytes(serialization.Encoding.PEM))
    write("untrusted.key", private_pem(rogue_key))


def still_valid(out_dir, days=7):
    """True when every certificate in the folder is valid for `days` more days."""
    limit = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    try:
        for file_name in ("ca.pem", "server.pem", "untrusted.pem"):
            with open(os.path.join(out_dir, file_name), "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            if cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) < limit:
                return False
            # Certificates made before the IPv6 loopback was served are made anew.
            names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            if file_name != "ca.pem" and names != LOCALHOST:
                return False
        return all(os.path.exists(os.path.join(out_dir, n)) for n in ("ca.der", "server.key", "untrusted.key"))
    except (OSError, ValueError, x509.ExtensionNotFound):
        return False


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(0 if still_valid(sys.argv[2]) else 1)
    main(sys.argv[1])

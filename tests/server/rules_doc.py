"""Builds rules documents signed the way the client checks them.

The signature is ECDSA P-256 over SHA-256 of the signed text, written as
Base64 of r and s (32 bytes each, big-endian); keyId is the first 8 bytes of
SHA-256 of the raw public point (X then Y) in hexadecimal.
"""
import base64
import datetime
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

KEYS_DIR = os.environ.get("DRAVIK_TEST_KEYS") or os.path.join(os.path.dirname(__file__), "..", "keys")

# The contents of the demo's fake cheat mod, so that a hash rule can name it.
DEMO_MOD_BYTES = b"demo autoclicker mod\n"

# Rules that the demo and the end-to-end tests can see fire in a prepared prefix.
DEFAULT_RULES = [
    {"id": "proc-cheat-client", "type": "process_name", "severity": "high", "title": "Known cheat client process",
     "params": {"pattern": "*cheat*.exe"}},
    {"id": "file-vape", "type": "filename_term", "severity": "high", "title": "Vape client file",
     "params": {"pattern": "*vape*"}},
    {"id": "file-autoclicker", "type": "filename_term", "severity": "medium", "title": "Autoclicker file",
     "params": {"pattern": "*autoclick*"}},
    {"id": "exe-injector", "type": "exe_name", "severity": "high", "title": "Injector executed",
     "params": {"pattern": "*inject*.exe"}},
    {"id": "path-hacks", "type": "path_pattern", "severity": "medium", "title": "Hack folder",
     "params": {"pattern": "\\hacks\\"}},
    {"id": "jvm-agent", "type": "jvm_arg", "severity": "high", "title": "Java agent attached",
     "params": {"pattern": "-javaagent:"}},
    {"id": "mod-autoclicker", "type": "sha256", "severity": "high", "title": "Known autoclicker mod",
     "params": {"pattern": hashlib.sha256(DEMO_MOD_BYTES).hexdigest()}},
]


def load_key(name):
    with open(os.path.join(KEYS_DIR, name), "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def public_point(key):
    numbers = key.public_key().public_numbers()
    return numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")


def key_id(key):
    return hashlib.sha256(public_point(key)).digest()[:8].hex()


def signed_text(doc):
    lines = ["dravik.rules.v2", doc["version"], doc["keyId"], doc["issuedAt"], doc["expiresAt"],
             str(len(doc["rules"]))]
    for rule in doc["rules"]:
        lines += [rule["id"], rule["type"], rule["params"]["pattern"], rule["severity"], rule["title"]]
    return ("\n".join(lines) + "\n").encode("utf-8")


def sign(doc, key):
    der = key.sign(signed_text(doc), ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode("ascii")


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def make_document(kind="valid", rules=None, version="2026.12.14-1"):
    """kind: valid, unsigned, tampered, other_key, unknown_key, expired."""
    trusted = load_key("rules_test_private.pem")
    other = load_key("other_private.pem")
    now = datetime.datetime.now(datetime.timezone.utc)
    expires = now - datetime.timedelta(minutes=5) if kind == "expired" else now + datetime.timedelta(days=7)
    doc = {
        "version": version,
        "keyId": key_id(other if kind == "unknown_key" else trusted),
        "issuedAt": iso(now - datetime.timedelta(hours=1)),
        "expiresAt": iso(expires),
        "signature": "",
        "rules": list(DEFAULT_RULES if rules is None else rules),
    }
    if kind != "unsigned":
        doc["signature"] = sign(doc, other if kind in ("other_key", "unknown_key") else trusted)
    if kind == "tampered":
        doc["version"] = doc["version"] + "x"
    return json.dumps(doc)

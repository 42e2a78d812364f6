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


def rule(rule_id, rule_type, pattern, severity, title, **extra):
    """One rule as documents hold it; `extra` adds members the client ignores."""
    return dict({"id": rule_id, "type": rule_type, "severity": severity, "title": title,
                 "params": {"pattern": pattern}}, **extra)


# Rules that the demo and the end-to-end tests can see fire in a prepared prefix.
DEFAULT_RULES = [
    rule("proc-cheat-client", "process_name", "*cheat*.exe", "high", "Known cheat client process"),
    rule("file-vape", "filename_term", "*vape*", "high", "Vape client file"),
    rule("file-autoclicker", "filename_term", "*autoclick*", "medium", "Autoclicker file"),
    rule("exe-injector", "exe_name", "*inject*.exe", "high", "Injector executed"),
    rule("path-hacks", "path_pattern", "\\hacks\\", "medium", "Hack folder"),
    rule("jvm-agent", "jvm_arg", "-javaagent:", "high", "Java agent attached"),
    rule("mod-autoclicker", "sha256", hashlib.sha256(DEMO_MOD_BYTES).hexdigest(), "high", "Known autoclicker mod"),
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

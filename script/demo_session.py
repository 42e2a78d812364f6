"""The demo behind script/demo: a fresh Wine prefix with a few files a rule
will notice, the local test API, one session of the real program, a summary."""
import argparse
import collections
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import rules_doc  # noqa: E402
from api_server import ApiServer  # noqa: E402

DEMO_CODE = "DRVK-DEMO-2026"


def say(text=""):
    print(text, flush=True)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def prepare_prefix(build, work):
    prefix = os.path.join(work, "wineprefix")
    certs = os.path.join(work, "certs")
    say("Preparing a fresh Wine prefix (a throw-away Windows profile) in %s ..." % prefix)
    subprocess.run(["sh", os.path.join(ROOT, "tests", "support", "prepare_wine_prefix.sh"), prefix, certs,
                    sys.executable, os.path.join(build, "bin", "add_root_cert.exe"), "wine"],
                   check=True, stdout=subprocess.DEVNULL)
    # Something for the rules to find: a file opened recently, a program run
    # once, a game folder with a known mod, a leftover installer.
    roaming = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming"))[0]
    local = os.path.join(os.path.dirname(roaming), "Local")
    write(os.path.join(roaming, "Microsoft", "Windows", "Recent", "vape_v4.jar"), b"not really a cheat\n")
    write(os.path.join(roaming, "Microsoft", "Windows", "Recent", "notes.txt"), b"hello\n")
    write(os.path.join(prefix, "drive_c", "windows", "Prefetch", "INJECTOR.EXE-0A1B2C3D.pf"), b"MAM\x04")
    minecraft = os.path.join(roaming, ".minecraft")
    write(os.path.join(minecraft, "versions", "1.8.9", "1.8.9.jar"), b"demo game\n")
    write(os.path.join(minecraft, "mods", "clicker-1.0.jar"), rules_doc.DEMO_MOD_BYTES)
    write(os.path.join(minecraft, "launcher_profiles.json"),
          b'{"profiles":{"a":{"name":"Demo","lastVersionId":"1.8.9","type":"custom"}}}')
    write(os.path.join(local, "Temp", "autoclicker_setup.exe"), b"not an installer\n")
    program_dir = os.path.join(prefix, "drive_c", "Downloads")
    os.makedirs(program_dir, exist_ok=True)
    shutil.copy(os.path.join(build, "bin", "dravik-stub.exe"), program_dir)
    return prefix, certs, os.path.join(program_dir, "dravik-stub.exe")


def summarise(server, exe_path, exit_code):
    requests = server.state.recorded()
    say()
    say("=" * 72)
    say("What the local test API received")
    say("=" * 72)
    findings = []
    batches = 0
    completion = None
    for r in requests:
        if r["path"] == "/v1/claim":
            body = json.loads(r["body"])
            with open(exe_path, "rb") as f:
                own = hashlib.sha256(f.read()).hexdigest()
            say("claim      POST /v1/claim  code=%s  clientVersion=%s" % (body.get("code"), body.get("clientVersion")))
            say("           clientSha256=%s (%s the program file)" %
                (body.get("clientSha256"), "matches" if body.get("clientSha256") == own else "DOES NOT MATCH"))
        elif r["path"] == "/v1/rules":
            say("rules      GET  /v1/rules  (a rule set signed with the test key)")
        elif r["path"].endswith("/findings"):
            batches += 1
            findings += json.loads(r["body"])["findings"]
        elif r["path"].endswith("/complete"):
            completion = json.loads(r["body"])
    say("findings   %d in %d batch%s" % (len(findings), batches, "" if batches == 1 else "es"))
    for module, count in collections.Counter(f["module"] for f in findings).items():
        say("             %-18s %d" % (module, count))
    for f in findings:
        if f.get("ruleId"):
            evidence = f.get("evidence", {})
            extra = "  sha256=%s" % evidence["sha256"][:16] + "..." if evidence.get("sha256") else ""
            say("           rule match: %s (%s, %s)%s" % (f["ruleId"], f["title"], f["severity"], extra))
            say("             %s" % f["detail"][:100])
    if completion is not None:
        notes = completion["incompletePhases"]
        say("complete   rulesVersion=%s  incompletePhases=%s" % (completion["rulesVersion"],
                                                                ", ".join(notes) if notes else "none"))
    say("every request after the claim carried the session's bearer token: %s" % all(
        dict((k.lower(), v) for k, v in r["headers"]).get("authorization", "").startswith("Bearer ")
        for r in requests if r["path"] != "/v1/claim"))
    outcome = {0: "session complete", 1: "no result", 3: "rules signature invalid", 4: "unknown rules key",
               5: "rules expired"}.get(exit_code, "exit code %d" % exit_code)
    say("final      exit code %d (%s)" % (exit_code, outcome))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    prefix, certs, exe_path = prepare_prefix(build, work)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    with ApiServer(certs) as server:
        say("Local test API listening at %s" % server.url)
        say("Running: dravik-stub.exe --plain --no-wait --api %s" % server.url)
        say("(the demo presses Enter at the consent prompt and types the session code %s)" % DEMO_CODE)
        say("-" * 72)
        with tempfile.TemporaryFile() as answers:
            answers.write(("\n%s\n" % DEMO_CODE).encode("ascii"))
            answers.seek(0)
            result = subprocess.run(["wine", "C:\\Downloads\\dravik-stub.exe", "--plain", "--no-wait",
                                     "--api", server.url], stdin=answers, env=env, timeout=600)
        summarise(server, exe_path, result.returncode)
    subprocess.run(["sh", os.path.join(ROOT, "tests", "support", "stop_wine_server.sh")], env=env)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())

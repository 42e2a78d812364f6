"""End-to-end test of dravik-stub.exe's full-screen interface and of Ctrl+C
in both interfaces, in a real console, against the local HTTPS test API.

A small Windows program (console_keys.exe) shares the console with the real
program and writes real key records into it: consent, a session code, Enter,
and Ctrl+C at consent, at code entry and while a request waits for a server
that does not answer (the claim, the rules, an upload). The plain mode gets
the Ctrl+C key while it reads the console (consent, the closing wait) and
Ctrl+C as the console's control event while a request waits (Wine delivers
no Ctrl+Break); so does the diagnose report as it starts. It reports each run's
exit code, the time from Ctrl+C to the end and the console settings before
and after. All runs happen in one Wine start.

Wine gives a process a console only when one of its standard streams is a
terminal (its console host then works in terminal mode), or when the process
makes one itself, which needs an X display for the console window. CTest runs
without a terminal, so this test makes one: a pseudo-terminal from Python's
pty module, whose other end it reads until Wine is done.

usage: test_interactive_session.py <dravik-stub.exe> <console_keys.exe> <cert dir> [--domain D] [--emulator wine]
"""
import argparse
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import texts  # noqa: E402
from api_server import ApiServer, SilentListener  # noqa: E402
from program_runner import PREFIX_FOLDER  # noqa: E402

CONFIG = {}
CODE = "DRVK-TEST-0001"
HELD_SESSION = "held-session"
CLAIMED = {"status": 200, "body": json.dumps({"sessionId": HELD_SESSION, "token": "held-token"})}
HELD_FINDINGS = "/v1/sessions/" + HELD_SESSION + "/findings"
HOLD = {"action": "hold"}
RESULT = re.compile(r"^(\S+) (.*)$")
# The most a Ctrl+C may take to end the program, at any step.
CTRLC_BOUND_MS = 2000
# After this long the program is ended from outside its paths (the console's
# handler puts the console back and ends it with 1). A held request must end
# well before: its wait ends with the cancel, and the program by its own path.
GRACE_MS = 1000
# Consent and the code, for the plain mode's standard input.
PLAIN_INPUT = "\n" + CODE + "\n"

# The full-screen interface up to the claim: the code goes in with its
# hyphens and in lower case, as a person would paste it.
TYPE_CODE = "ready enter sleep:700 text:drvk-test-0001 enter"
# Ctrl+C once the server has seen the request that is held: "await" waits
# for the marker the test writes then (see Watcher).
HELD_THEN = "await:{marker} sleep:200 "

# name, standard input, steps, server, extra arguments. Server "api" is the
# shared test API; the others are made for the one run: "silent" a listener
# that never says a byte (the claim waits in the TLS handshake), "rules" an
# API that holds the rules request, "upload" one that holds the first batch
# of findings, "closing" one that runs the whole session and is seen to have
# been completed. A run with a held request ends only through its Ctrl+C.
CASES = [
    ("consent_ctrlc", "console", "within:5000 ready sleep:300 ctrlc", "api", []),
    ("code_ctrlc", "console", "within:5000 ready enter sleep:700 text:drvk12 sleep:300 ctrlc", "api", []),
    # The console's control event, as Ctrl+Break delivers it: the same end as
    # the Ctrl+C key.
    ("code_ctrlc_event", "console", "within:5000 ready enter sleep:700 text:drvk12 sleep:300 ctrlc-event", "api", []),
    ("claim_ctrlc", "console", "within:5000 " + TYPE_CODE + " " + HELD_THEN + "ctrlc", "silent", []),
    ("rules_ctrlc", "console", "within:5000 " + TYPE_CODE + " " + HELD_THEN + "ctrlc", "rules", []),
    ("upload_ctrlc", "console", "within:5000 " + TYPE_CODE + " " + HELD_THEN + "ctrlc", "upload", []),
    ("session", "console", TYPE_CODE, "api", ["--no-wait"]),
    # Today's fault: the full-screen mode on a console without typed input
    # spins on the consent page and never ends.
    ("input_redirected", "empty", "within:20000", "api", []),
    # The plain mode's closing wait, reading the console after a whole
    # session: a Ctrl+C there ends the run with 1 as well. It comes before
    # the other plain runs that read the console: under Wine a console read
    # of a process ended from outside stays pending and takes the next keys.
    ("plain_closing_ctrlc", "console",
     "within:5000 started sleep:1000 enter sleep:1000 text:drvk12 sleep:300 enter " + HELD_THEN + "ctrlc", "closing",
     ["--plain"]),
    # The plain mode: Ctrl+C while it reads the consent line from the console,
    # and while each held request waits, with its input from a file.
    # The Ctrl+C key, which the console turns into its control event while
    # the plain mode reads a line.
    ("plain_consent_ctrlc", "console", "within:5000 started sleep:300 ctrlc", "api", ["--plain"]),
    ("plain_claim_ctrlc", "input", "within:5000 started " + HELD_THEN + "ctrlc-event", "silent", ["--plain"]),
    ("plain_rules_ctrlc", "input", "within:5000 started " + HELD_THEN + "ctrlc-event", "rules", ["--plain"]),
    ("plain_upload_ctrlc", "input", "within:5000 started " + HELD_THEN + "ctrlc-event", "upload", ["--plain"]),
    # The diagnose report, as soon as the program's console handling is in
    # place: exit code 1 and no report.
    ("diagnose_ctrlc", "console", "within:5000 started ctrlc-event", "api", ["--diagnose"]),
]
CTRLC_CASES = [case[0] for case in CASES if "ctrl" in case[2]]


def windows_path(name):
    return "C:\\" + PREFIX_FOLDER + "\\" + name


class HeldTarget:
    """The server of one run with a held request: an API with a script, or a
    silent listener. `arrived` tells that the held request reached it."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "silent":
            self.server = SilentListener().__enter__()
            return
        self.server = ApiServer(CONFIG["certs"]).__enter__()
        if kind == "rules":
            self.server.state.script("/v1/rules", [HOLD])
            return
        self.server.state.script("/v1/claim", [CLAIMED])
        if kind == "upload":
            self.server.state.script(HELD_FINDINGS, [HOLD])

    def arrived(self):
        if self.kind == "silent":
            return len(self.server.accepted) > 0
        if self.kind == "closing":
            return any(q["path"].endswith("/complete") for q in self.server.state.recorded())
        held = "/v1/rules" if self.kind == "rules" else HELD_FINDINGS
        return any(q["path"] == held for q in self.server.state.recorded())

    def close(self):
        self.server.__exit__(None, None, None)


class Watcher:
    """Writes each run's marker file once its held request has arrived, so
    that console_keys sends the Ctrl+C while the program waits for it."""

    def __init__(self, markers):
        self.markers = list(markers)  # (host path, target)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        pending = list(self.markers)
        while pending and not self.stop.wait(0.05):
            for entry in list(pending):
                path, target = entry
                if target.arrived():
                    open(path, "w").close()
                    pending.remove(entry)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class Console:
    """Runs a command on a pseudo-terminal of the given size, reading its
    output until it ends."""

    def __init__(self, columns=80, rows=24):
        self.columns = columns
        self.rows = rows

    def run(self, command, env, timeout, cwd=None):
        import fcntl
        import pty
        import termios
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", self.rows, self.columns, 0, 0))
        process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd)
        os.close(slave)
        output = bytearray()
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        data = os.read(master, 65536)
                    except OSError:  # the terminal's last user is gone
                        data = b""
                    if data:
                        output += data
                        continue
                if process.poll() is not None:
                    break
            else:
                process.kill()
                raise AssertionError("the console run did not end within %d s" % timeout)
        finally:
            process.wait()
            os.close(master)
        return process.returncode, bytes(output)


def setUpModule():
    emulator = CONFIG["emulator"]
    if emulator:
        prefix = os.environ.get("WINEPREFIX")
        if not prefix:
            raise SystemExit("WINEPREFIX must name the test prefix")
        folder = os.path.join(prefix, "drive_c", PREFIX_FOLDER)
        CONFIG["windows"] = windows_path
    else:
        folder = os.path.abspath(os.path.join(os.path.dirname(CONFIG["keys"]), PREFIX_FOLDER))
        CONFIG["windows"] = lambda name: os.path.join(folder, name)
    os.makedirs(folder, exist_ok=True)
    CONFIG["folder"] = folder
    for exe in (CONFIG["exe"], CONFIG["keys"]):
        shutil.copyfile(exe, os.path.join(folder, os.path.basename(exe)))
    CONFIG["server"] = ApiServer(CONFIG["certs"]).__enter__()


def tearDownModule():
    CONFIG["server"].__exit__(None, None, None)


class InteractiveSessionTest(unittest.TestCase):
    maxDiff = None

    def run_cases(self):
        server = CONFIG["server"]
        server.state.reset()
        stub = CONFIG["windows"](os.path.basename(CONFIG["exe"]))
        with open(os.path.join(CONFIG["folder"], "plain-input.txt"), "w", newline="\n") as f:
            f.write(PLAIN_INPUT)
        lines = []
        self.targets = {}
        markers = []
        for name, stdin, steps, kind, extra in CASES:
            url = server.url
            if kind != "api":
                target = self.targets[name] = HeldTarget(kind)
                url = target.server.url
                marker = os.path.join(CONFIG["folder"], "held-" + name)
                if os.path.exists(marker):
                    os.remove(marker)
                markers.append((marker, target))
                steps = steps.format(marker=CONFIG["windows"]("held-" + name))
            if stdin == "input":
                stdin = "file:" + CONFIG["windows"]("plain-input.txt")
            args = [stub, "--api", url, "--lang", "en", "--no-anim"] + extra
            lines.append("\t".join([name, stdin, steps] + args))
        cases_file = os.path.join(CONFIG["folder"], "keys-cases.txt")
        results_file = os.path.join(CONFIG["folder"], "keys-results.txt")
        with open(cases_file, "w", encoding="utf-8", newline="\n") as f:
            f.write("\n".join(lines) + "\n")
        if os.path.exists(results_file):
            os.remove(results_file)
        try:
            with Watcher(markers):
                return self.run_keys(results_file)
        finally:
            for target in self.targets.values():
                target.close()

    def run_keys(self, results_file):
        server = CONFIG["server"]

        keys = CONFIG["windows"](os.path.basename(CONFIG["keys"]))
        command = [keys, CONFIG["windows"]("keys-cases.txt"), CONFIG["windows"]("keys-results.txt")]
        env = dict(os.environ, LC_ALL="en_US.UTF-8")
        if CONFIG["emulator"]:
            env.pop("DISPLAY", None)  # the console is the terminal, not a window
            # Started from a folder the prefix can name (it has no Z: drive).
            code, output = Console().run([CONFIG["emulator"]] + command, env, timeout=400, cwd=CONFIG["folder"])
        else:
            run = subprocess.run(command, env=env, timeout=400, capture_output=True)
            code, output = run.returncode, run.stdout
        self.assertEqual(code, 0, output[-2000:].decode("utf-8", "replace"))
        results = {}
        with open(results_file, encoding="utf-8") as f:
            for line in f:
                match = RESULT.match(line.strip())
                self.assertTrue(match, line)
                results[match.group(1)] = dict(field.split("=", 1) for field in match.group(2).split())
        held = {name: target.server.state.recorded() for name, target in self.targets.items()
                if target.kind in ("rules", "upload")}
        return results, output, server.state.recorded(), held

    def test_keys_in_a_real_console(self):
        results, output, requests, held = self.run_cases()
        self.assertEqual(sorted(results), sorted(case[0] for case in CASES), results)

        for name, _, _, _, _ in CASES:
            with self.subTest(name, what="the console as it was found"):
                r = results[name]
                self.assertNotIn("timeout", r, r)
                # Code page, output mode (virtual-terminal processing) and
                # input mode all put back.
                self.assertEqual(r["after"], r["before"], r)

        for name in CTRLC_CASES:
            with self.subTest(name, what="Ctrl+C ends the program at once with exit code 1"):
                r = results[name]
                self.assertEqual(r["ready"], "1", r)
                self.assertEqual(r["exit"], "1", r)
                self.assertLess(int(r["ctrlc_to_exit_ms"]), CTRLC_BOUND_MS, r)
                # (Under Wine the Ctrl+C key does not end a pending console
                # read: a run cut at one is ended by the bound.)
                if name in self.targets and self.targets[name].kind != "closing":
                    self.assertLess(int(r["ctrlc_to_exit_ms"]), GRACE_MS, (r, "ended by the bound, not by its path"))

        with self.subTest("the held requests reached their servers"):
            for name in ("claim_ctrlc", "plain_claim_ctrlc"):
                self.assertTrue(self.targets[name].arrived(), name)
            for name, route in held.items():
                paths = [q["path"] for q in route]
                # The claim, the rules and, for the held upload, the one batch
                # that was held: nothing after the Ctrl+C, no completion.
                expected = ["/v1/claim", "/v1/rules"] + ([HELD_FINDINGS] if "upload" in name else [])
                self.assertEqual(paths, expected, name)

        with self.subTest("Ctrl+C at the plain mode's closing wait, after a whole session"):
            self.assertTrue(self.targets["plain_closing_ctrlc"].arrived())

        with self.subTest("Ctrl+C during the diagnose report: no report"):
            self.assertNotIn(b"nothing is sent", output)

        with self.subTest("a whole session"):
            self.assertEqual(results["session"]["exit"], "0", results["session"])

        with self.subTest("standard input redirected: the plain mode"):
            r = results["input_redirected"]
            self.assertEqual(r["exit"], "1", r)
            # The console host shows the dash as it likes: the ASCII head of
            # the plain banner's first bullet is enough to tell the mode.
            bullet = ("  - " + texts.ENGLISH["readsProcesses"].split(" ")[0]).encode("utf-8")
            self.assertIn(bullet, output, "no plain banner with its hyphen bullets on the console")

        with self.subTest("a claim cut short by Ctrl+C shows no claim failure"):
            for key in ("cannotConnect", "serverError", "sessionFailed"):
                self.assertNotIn(texts.ENGLISH[key].encode("utf-8"), output, key)

        with self.subTest("what the test API saw"):
            route = [(q["method"], q["path"]) for q in requests]
            claims = [q for q in requests if q["path"] == "/v1/claim"]
            # Only the whole session: no run cut short at consent or at code
            # entry sent anything.
            self.assertEqual(len(claims), 1, route)
            self.assertEqual(json.loads(claims[0]["rawBody"])["code"], CODE)
            self.assertEqual(route[0], ("POST", "/v1/claim"))
            session = [p for _, p in route[1:]]
            self.assertEqual(session[0], "/v1/rules")
            self.assertTrue(session[-1].endswith("/complete"), route)
            self.assertTrue(all(p.endswith("/findings") for p in session[1:-1]), route)
            self.assertGreaterEqual(len(session), 3, route)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("keys")
    parser.add_argument("certs")
    parser.add_argument("--domain", default="dravik.example")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    CONFIG.update(exe=args.exe, keys=args.keys, certs=args.certs, domain=args.domain, emulator=args.emulator or None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

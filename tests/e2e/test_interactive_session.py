"""End-to-end test of dravik-stub.exe's full-screen interface in a real
console, against the local HTTPS test API.

A small Windows program (console_keys.exe) shares the console with the real
program and writes real key records into it: consent, a session code, Enter,
and Ctrl+C at consent, at code entry and while a claim is held by the server.
It reports each run's exit code and the console settings before and after.
All runs happen in one Wine start.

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
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import texts  # noqa: E402
from api_server import ApiServer  # noqa: E402
from program_runner import PREFIX_FOLDER  # noqa: E402

CONFIG = {}
CODE = "DRVK-TEST-0001"
HELD_CLAIM_SECONDS = 4
HELD_CLAIM = {"delay": HELD_CLAIM_SECONDS, "status": 200,
              "body": json.dumps({"sessionId": "held-session", "token": "held-token"})}
RESULT = re.compile(r"^(\S+) (.*)$")

# name, standard input, steps, extra arguments. The code goes in with its
# hyphens and in lower case, as a person would paste it.
CASES = [
    ("consent_ctrlc", "console", "within:30000 ready sleep:300 ctrlc", []),
    ("code_ctrlc", "console", "within:30000 ready enter sleep:700 text:drvk12 sleep:300 ctrlc", []),
    # The console's control event, as Ctrl+Break delivers it: the same end as
    # the Ctrl+C key.
    ("code_ctrlc_event", "console", "within:30000 ready enter sleep:700 text:drvk12 sleep:300 ctrlc-event", []),
    ("claim_ctrlc", "console", "within:30000 ready enter sleep:700 text:drvk-test-0001 enter sleep:1500 ctrlc", []),
    ("session", "console", "ready enter sleep:700 text:drvk-test-0001 enter", ["--no-wait"]),
    # Today's fault: the full-screen mode on a console without typed input
    # spins on the consent page and never ends.
    ("input_redirected", "empty", "within:20000", []),
]


def windows_path(name):
    return "C:\\" + PREFIX_FOLDER + "\\" + name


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
        # Only the held claim is scripted; the next claim gets the server's
        # default answer for this code.
        server.state.script("/v1/claim", [HELD_CLAIM])
        stub = CONFIG["windows"](os.path.basename(CONFIG["exe"]))
        lines = []
        for name, stdin, steps, extra in CASES:
            args = [stub, "--api", server.url, "--lang", "en", "--no-anim"] + extra
            lines.append("\t".join([name, stdin, steps] + args))
        cases_file = os.path.join(CONFIG["folder"], "keys-cases.txt")
        results_file = os.path.join(CONFIG["folder"], "keys-results.txt")
        with open(cases_file, "w", encoding="utf-8", newline="\n") as f:
            f.write("\n".join(lines) + "\n")
        if os.path.exists(results_file):
            os.remove(results_file)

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
        return results, output, server.state.recorded()

    def test_keys_in_a_real_console(self):
        results, output, requests = self.run_cases()
        self.assertEqual(sorted(results), sorted(name for name, _, _, _ in CASES), results)

        for name, _, _, _ in CASES:
            with self.subTest(name, what="the console as it was found"):
                r = results[name]
                self.assertNotIn("timeout", r, r)
                # Code page, output mode (virtual-terminal processing) and
                # input mode all put back.
                self.assertEqual(r["after"], r["before"], r)

        with self.subTest("Ctrl+C at consent and at code entry"):
            for name in ("consent_ctrlc", "code_ctrlc", "code_ctrlc_event"):
                r = results[name]
                self.assertEqual(r["ready"], "1", (name, r))
                self.assertEqual(r["exit"], "1", (name, r))
                self.assertLess(int(r["ctrlc_to_exit_ms"]), 5000, (name, r))

        with self.subTest("Ctrl+C while the claim is held"):
            r = results["claim_ctrlc"]
            self.assertEqual(r["exit"], "1", r)
            # The claim cannot be interrupted: the program ends once it has
            # returned, without starting the scan.
            ms = int(r["ctrlc_to_exit_ms"])
            self.assertGreater(ms, 1000, r)
            self.assertLess(ms, 30000, r)

        with self.subTest("a whole session"):
            self.assertEqual(results["session"]["exit"], "0", results["session"])

        with self.subTest("standard input redirected: the plain mode"):
            r = results["input_redirected"]
            self.assertEqual(r["exit"], "1", r)
            # The console host shows the dash as it likes: the ASCII head of
            # the plain banner's first bullet is enough to tell the mode.
            bullet = ("  - " + texts.ENGLISH["readsProcesses"].split(" ")[0]).encode("utf-8")
            self.assertIn(bullet, output, "no plain banner with its hyphen bullets on the console")

        with self.subTest("what the test API saw"):
            route = [(q["method"], q["path"]) for q in requests]
            claims = [q for q in requests if q["path"] == "/v1/claim"]
            # The held claim, then the whole session: nothing from the other runs.
            self.assertEqual(len(claims), 2, route)
            for q in claims:
                self.assertEqual(json.loads(q["rawBody"])["code"], CODE)
            self.assertEqual(route[0], ("POST", "/v1/claim"))
            self.assertEqual(route[1], ("POST", "/v1/claim"), "no rules request after the cancelled claim")
            session = [p for _, p in route[2:]]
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

"""End-to-end cases of dravik-stub.exe against a player who prepares the
computer: files that would stall or flood the scan and a Java-like process
whose arguments carry account secrets and name a pipe. The program runs in
plain mode against the local HTTPS test API; the fixtures go into the real
folders of the throw-away Wine prefix and are removed afterwards.

usage: test_hostile_inputs.py <dravik-stub.exe> <hostile_helper.exe> <cert dir> [--emulator wine]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import rules_doc  # noqa: E402
from api_server import ApiServer  # noqa: E402
from program_runner import Program  # noqa: E402

SESSION_ID = "e2e-Hostile-51c2"
TOKEN = "tok-e2e-hostile"
FINDINGS_PATH = "/v1/sessions/" + SESSION_ID + "/findings"
COMPLETE_PATH = "/v1/sessions/" + SESSION_ID + "/complete"
CLAIMED = {"status": 200, "body": json.dumps({"sessionId": SESSION_ID, "token": TOKEN})}
INPUT = b"\nDRVK-TEST-0001\n"
# The scan's whole time budget: a case must end inside it.
BUDGET_SECONDS = 240
PROFILES_LIMIT = 8388608
PROFILES_CAP = 200
# The most JSON values a profiles file may hold to be read.
PROFILE_VALUES = 65536

PLANTED_NOTES = "e2e-planted-notes.txt"
PLANTED_MOD = "e2e-planted-mod.jar"
PLANTED_MOD_BYTES = b"an autoclicker mod planted by the hostile end-to-end test\n"
# Run from a folder whose name holds a game marker, the program would once
# list itself as a Minecraft process.
MARKED_FOLDER = "dravik-e2e-minecraft"
HELPER_FOLDER = "dravik-e2e-hostile"

RULES = [
    rules_doc.rule("e2e-notes", "filename_term", "*planted-notes*", "medium", "Planted notes"),
    rules_doc.rule("e2e-mod", "sha256", hashlib.sha256(PLANTED_MOD_BYTES).hexdigest(), "high", "Planted mod"),
    rules_doc.rule("e2e-agent", "jvm_arg", "-javaagent:", "high", "Java agent attached"),
    # Every argument of every Java process becomes a rule finding: where a
    # secret would leak, it would leak here.
    rules_doc.rule("e2e-any", "jvm_arg", "", "low", "Any argument"),
]

# Every account option of a launch line, in both forms, and some with one
# hyphen, which the game reads as two; each value holds "SECRET", which no
# request body may contain.
SECRET_ARGUMENTS = [
    "--username", "SECRET-name-1",
    "--uuid", "SECRET-uuid-2",
    "--accessToken", "SECRET-access-3",
    "--session", "token:SECRET-access-4:SECRET-uuid-4",
    "--xuid", "SECRET-xuid-5",
    "--clientId", "SECRET-client-6",
    "--userProperties", '{"twitch_access_token":["SECRET-twitch-7"]}',
    "--profileProperties", '{"SECRET-profile":["8"]}',
    "--username=SECRET-name-9",
    "--uuid=SECRET-uuid-10",
    "--accessToken=SECRET-access-11",
    "--session=token:SECRET-access-12:SECRET-uuid-12",
    "--xuid=SECRET-xuid-13",
    "--clientId=SECRET-client-14",
    "--userProperties={}SECRET-15",
    "--profileProperties=SECRET-profile-16",
    "-accessToken", "SECRET-access-17",
    "-uuid=SECRET-uuid-18",
    "-session", "token:SECRET-access-19:SECRET-uuid-19",
    "-username=SECRET-name-20",
]

CONFIG = {}


def wait_for(path, seconds=30):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s did not appear within %d s" % (path, seconds))
        time.sleep(0.05)


class Helper:
    """One hostile_helper.exe process under its own name in the prefix's C:."""

    def __init__(self, exe_name, role_args, folder, extra_args=()):
        program = CONFIG["program"]
        self.host_dir = os.path.join(program.prefix, "drive_c", HELPER_FOLDER, folder)
        shutil.rmtree(self.host_dir, ignore_errors=True)
        os.makedirs(self.host_dir)
        shutil.copyfile(CONFIG["helper"], os.path.join(self.host_dir, exe_name))
        self.windows_dir = "C:\\" + HELPER_FOLDER + "\\" + folder
        command = [program.emulator, self.windows_dir + "\\" + exe_name] + list(role_args)
        command += [self.windows_dir] + list(extra_args)
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_for(os.path.join(self.host_dir, "ready"))

    def stop(self):
        with open(os.path.join(self.host_dir, "stop"), "w"):
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def result(self, name):
        with open(os.path.join(self.host_dir, name)) as f:
            return f.read()


def setUpModule():
    if not CONFIG["emulator"]:
        raise unittest.SkipTest("the fixtures go into a Wine prefix")
    CONFIG["program"] = Program(CONFIG["exe"], CONFIG["emulator"])
    CONFIG["marked"] = Program(CONFIG["exe"], CONFIG["emulator"], folder=MARKED_FOLDER)
    CONFIG["server"] = ApiServer(CONFIG["certs"]).__enter__()


def tearDownModule():
    CONFIG["server"].__exit__(None, None, None)
    for folder in (MARKED_FOLDER, HELPER_FOLDER):
        shutil.rmtree(os.path.join(CONFIG["program"].prefix, "drive_c", folder), ignore_errors=True)


class HostileInputsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.server = CONFIG["server"]
        self.server.state.reset()
        recent_host, recent_windows = CONFIG["program"].recent_folder()
        roaming_host = os.path.dirname(os.path.dirname(os.path.dirname(recent_host)))
        self.recent_host = recent_host
        self.recent_windows = recent_windows
        self.minecraft_host = os.path.join(roaming_host, ".minecraft")
        self.minecraft_windows = recent_windows.rsplit("\\", 3)[0] + "\\.minecraft"
        # The prefix holds no game folder of its own: one here is a leftover.
        shutil.rmtree(self.minecraft_host, ignore_errors=True)
        os.makedirs(os.path.join(self.minecraft_host, "mods"))
        with open(os.path.join(self.minecraft_host, "mods", PLANTED_MOD), "wb") as f:
            f.write(PLANTED_MOD_BYTES)
        self.notes = os.path.join(recent_host, PLANTED_NOTES)
        with open(self.notes, "wb") as f:
            f.write(b"planted\n")

    def tearDown(self):
        shutil.rmtree(self.minecraft_host, ignore_errors=True)
        if os.path.exists(self.notes):
            os.remove(self.notes)

    # --- helpers -----------------------------------------------------------

    def write_profiles(self, data):
        self.assertLessEqual(len(data), PROFILES_LIMIT, "read, not skipped for its size")
        with open(os.path.join(self.minecraft_host, "launcher_profiles.json"), "wb") as f:
            f.write(data)

    def scan(self, program=None):
        """One whole session; the run and its upload as (findings, incomplete phases)."""
        self.server.state.script("/v1/claim", [CLAIMED])
        self.server.state.script("/v1/rules", [{"status": 200, "rules": "valid", "ruleList": RULES}])
        program = program or CONFIG["program"]
        run = program.run(["--plain", "--no-wait", "--api", self.server.url], stdin=INPUT,
                          timeout=BUDGET_SECONDS + 10)
        self.assertEqual(run.code, 0, run.stdout.decode("utf-8", "replace")[-2000:])
        self.assertLess(run.seconds, BUDGET_SECONDS)
        requests = self.server.state.recorded()
        routes = [(r["method"], r["path"]) for r in requests]
        self.assertEqual(routes[:2], [("POST", "/v1/claim"), ("GET", "/v1/rules")])
        self.assertEqual(routes[-1], ("POST", COMPLETE_PATH))
        self.assertTrue(all(route == ("POST", FINDINGS_PATH) for route in routes[2:-1]), routes)
        findings = []
        for r in requests[2:-1]:
            findings += json.loads(r["rawBody"].decode("utf-8"))["findings"]
        incomplete = json.loads(requests[-1]["rawBody"].decode("utf-8"))["incompletePhases"]
        return run, requests, findings, incomplete

    def assertPlantedMatchesUploaded(self, findings):
        # The match that rule application derives from the recent files: the
        # one that used to be pushed out of the upload.
        notes = [f for f in findings if f.get("ruleId") == "e2e-notes" and f["module"] == "filename_term"]
        self.assertEqual(len(notes), 1, notes)
        self.assertEqual(notes[0]["evidence"]["path"].lower(),
                         (self.recent_windows + "\\" + PLANTED_NOTES).lower())
        mods = [f for f in findings if f.get("ruleId") == "e2e-mod"]
        self.assertEqual(len(mods), 1, mods)
        self.assertEqual(mods[0]["module"], "minecraft_files")
        self.assertEqual(mods[0]["evidence"]["sha256"], hashlib.sha256(PLANTED_MOD_BYTES).hexdigest())

    def profiles_path(self):
        return self.minecraft_windows + "\\launcher_profiles.json"

    # --- cases ---------------------------------------------------------------

    def test_a_profiles_file_of_one_long_digit_run(self):
        head = b'{"profiles":{"a":{"name":"digits","lastVersionId":'
        tail = b"}}}"
        self.write_profiles(head + b"7" * (PROFILES_LIMIT - len(head) - len(tail)) + tail)
        run, requests, findings, incomplete = self.scan()
        self.assertPlantedMatchesUploaded(findings)
        # The reader either refuses the number (the file is then no JSON to
        # it) or cuts it: either way the profiles file is accounted for.
        told = [f for f in findings if f["module"] == "minecraft_files" and
                (f["detail"] == "could not read: launcher profiles not valid JSON for " + self.profiles_path() or
                 f["detail"].startswith("profile digits lastVersionId"))]
        self.assertEqual(len(told), 1, [f["detail"] for f in findings if f["module"] == "minecraft_files"])
        self.assertNotIn("minecraft files", incomplete)

    def test_a_flood_of_profiles(self):
        # As many empty profiles as a profiles file may hold values, in 2 MiB:
        # the document is read, so only the list's cap stands between them
        # and the upload.
        count = PROFILE_VALUES - 2
        head, tail = b'{"profiles":{', b"}}"
        items = [b'"flood-%06d-%s":{}' % (i, b"x" * 22) for i in range(count)]
        self.write_profiles(head + b",".join(items) + tail)
        run, requests, findings, incomplete = self.scan()
        self.assertPlantedMatchesUploaded(findings)
        profiles = [f for f in findings if f["module"] == "minecraft_files" and f["detail"].startswith("profile flood-")]
        self.assertEqual(len(profiles), PROFILES_CAP)
        self.assertEqual(profiles[0]["detail"], "profile flood-000000-" + "x" * 22)
        self.assertIn("minecraft files profiles capped", incomplete)
        # The flood no longer decides how much there is to send.
        self.assertLess(len(findings), 5000)

    def test_a_flood_of_a_million_profiles(self):
        # The cheapest flood: one repeated empty key. Read whole, its 1.4
        # million values would cost hundreds of MiB: the reader stops at the
        # limit and the document is refused for their number.
        head, item, tail = b'{"profiles":{', b'"":{},', b'"":{}}}'
        self.write_profiles(head + item * ((PROFILES_LIMIT - len(head) - len(tail)) // len(item)) + tail)
        run, requests, findings, incomplete = self.scan()
        self.assertPlantedMatchesUploaded(findings)
        profiles = [f for f in findings if f["module"] == "minecraft_files" and f["detail"] == "profile "]
        refused = [f for f in findings if f["module"] == "minecraft_files" and
                   f.get("error") == "launcher profiles larger than %d values for %s" % (
                       PROFILE_VALUES, self.profiles_path())]
        self.assertEqual(len(refused), 1)
        self.assertEqual(profiles, [])
        self.assertLess(len(findings), 5000)

    def test_a_profiles_file_over_the_limit_is_reported(self):
        with open(os.path.join(self.minecraft_host, "launcher_profiles.json"), "wb") as f:
            f.write(b" " * (PROFILES_LIMIT + 1))
        run, requests, findings, incomplete = self.scan()
        errors = [f for f in findings if f["module"] == "minecraft_files" and f["severity"] == "review"]
        self.assertEqual([f["error"] for f in errors],
                         ["launcher profiles larger than 8388608 bytes for " + self.profiles_path()])
        self.assertPlantedMatchesUploaded(findings)

    def test_a_java_like_process_with_secrets_and_a_pipe(self):
        pipe = "\\\\.\\pipe\\dravik-e2e-%d" % os.getpid()
        server = Helper("pipe-server.exe", ["serve-pipe", pipe], "pipe")
        java = None
        try:
            java = Helper("javaw.exe", ["sleep"], "java",
                          ["-javaagent:" + pipe + "=x", "-Xbootclasspath/a:" + pipe, "-cp", pipe + ";lib.jar",
                           "net.minecraft.client.main.Main", "--gameDir", pipe] + SECRET_ARGUMENTS)
            run, requests, findings, incomplete = self.scan(CONFIG["marked"])
            report = CONFIG["marked"].run(["--diagnose"], timeout=120)
        finally:
            if java:
                java.stop()
            server.stop()
        self.assertEqual(server.result("connections"), "0", "nothing connected to the pipe")

        for r in requests:
            self.assertNotIn(b"SECRET", r["rawBody"], r["path"])
        self.assertNotIn(b"SECRET", run.stdout)

        processes = [f for f in findings if f["module"] == "java_processes" and "instance" in f]
        ours = [f for f in processes if f["detail"].startswith("javaw.exe pid ")]
        self.assertEqual(len(ours), 1, [f["detail"] for f in processes])
        self.assertIn(" (pipe path not opened)", ours[0]["detail"])
        # The program itself, though its folder names the game, is no game process.
        self.assertEqual([f for f in processes if "dravik-stub" in f["detail"]], [])

        agent = [f for f in findings if f.get("ruleId") == "e2e-agent"]
        self.assertEqual(len(agent), 1, agent)
        self.assertTrue(agent[0]["detail"].startswith("-javaagent:" + pipe + "=x pid "), agent[0]["detail"])
        self.assertTrue(agent[0]["detail"].endswith(" (pipe path not opened)"), agent[0]["detail"])
        masked = [f["detail"].split(" pid ", 1)[0] for f in findings if f.get("ruleId") == "e2e-any"]
        for option in ("--username", "--uuid", "--accessToken", "--session", "--xuid", "--clientId",
                       "--userProperties", "--profileProperties"):
            self.assertIn(option + "=***", masked)
            at = masked.index(option)
            self.assertEqual(masked[at + 1], "***", option)
        for option in ("-uuid", "-username"):
            self.assertIn(option + "=***", masked)
        for option in ("-accessToken", "-session"):
            at = masked.index(option)
            self.assertEqual(masked[at + 1], "***", option)

        self.assertEqual(report.code, 0)
        text = report.stdout.decode("utf-8", "replace")
        self.assertNotIn("SECRET", text)
        section = text.split("java / minecraft processes (Toolhelp32):\n", 1)[1].split("\n\n", 1)[0] + "\n"
        self.assertIn("  javaw.exe\n", section)
        self.assertIn("    not opened: pipe path\n", section)
        self.assertNotIn("dravik-stub", section)
        launchers = text.split("launchers detected:\n", 1)[1]
        self.assertNotIn(MARKED_FOLDER, launchers)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("helper")
    parser.add_argument("certs")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    CONFIG.update(exe=args.exe, helper=args.helper, certs=args.certs, emulator=args.emulator or None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

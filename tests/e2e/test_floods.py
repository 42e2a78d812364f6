"""End-to-end cases of dravik-stub.exe against a player who floods one source
to starve, blind or exhaust the scan: hundreds of thousands of recycle-bin
records, tens of thousands of huge UserAssist values, a version folder of
1,500 sparse 64 MiB jars. Each scan must end inside its budget with its
memory bounded, the later phases must still run (a file only the system-files
phase can find is matched) and the known-bad mod's hash match must be sent.

The program runs in plain mode against the local HTTPS test API under Wine;
its peak memory is read from outside, from the kernel's record of the Wine
process. Fixtures go into the throw-away prefix and are removed afterwards.

usage: test_floods.py <dravik-stub.exe> <hostile_helper.exe> <cert dir> [--emulator wine]
"""
import argparse
import glob
import hashlib
import json
import os
import re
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

import rules_doc  # noqa: E402
from api_server import ApiServer  # noqa: E402
from program_runner import Program  # noqa: E402

SESSION_ID = "e2e-Floods-77a1"
TOKEN = "tok-e2e-floods"
FINDINGS_PATH = "/v1/sessions/" + SESSION_ID + "/findings"
COMPLETE_PATH = "/v1/sessions/" + SESSION_ID + "/complete"
CLAIMED = {"status": 200, "body": json.dumps({"sessionId": SESSION_ID, "token": TOKEN})}
INPUT = b"\nDRVK-TEST-0001\n"
BUDGET_SECONDS = 240
# What a whole scan may hold at its peak, whatever the player plants.
PEAK_LIMIT_BYTES = 256 * 1024 * 1024

PROGRAM_FOLDER = "dravik-e2e-floods"
HELPER_FOLDER = "dravik-e2e-floods-helper"
# A file in a folder no other phase reads: only the system-files phase finds it.
SYSTEM_ONLY_FOLDER = "dravik-e2e-floods-data"
SYSTEM_ONLY_NAME = "e2e-flood-sysonly-marker.dat"
PLANTED_MOD = "e2e-flood-mod.jar"
PLANTED_MOD_BYTES = b"a known-bad mod planted beside a flood of version jars\n"

RULES = [
    rules_doc.rule("e2e-sysonly", "filename_term", "*flood-sysonly-marker*", "high", "System-only marker"),
    rules_doc.rule("e2e-mod", "sha256", hashlib.sha256(PLANTED_MOD_BYTES).hexdigest(), "high", "Planted mod"),
    # The first of the planted UserAssist programs: matched in the flood.
    rules_doc.rule("e2e-userassist", "exe_name", "cheat-0.exe", "high", "Planted program"),
]

RECYCLE_RECORDS = 300000
# ext4 allows 65,000 links to one file: the records share a few files.
LINKS_PER_FILE = 50000
USERASSIST_VALUES = 30000
USERASSIST_NAME_CHARS = 16000
FLOOD_JARS = 1500
JAR_BYTES = 64 * 1024 * 1024

CONFIG = {}


def recycle_record(path):
    """A version 2 $I record: header, size, deletion time, length, path."""
    text = (path + "\0").encode("utf-16-le")
    return struct.pack("<QQQI", 2, 4096, 133500000000000000, len(text) // 2) + text


class PeakMemory:
    """The highest resident set any process started as `marker` reached,
    read from /proc while it runs (the kernel's high-water mark per
    process). Under Wine a Windows process is one host process whose
    command line holds the Windows path it was started by."""

    def __init__(self, marker):
        self.marker = marker.encode()
        self.peak = 0
        self.seen = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _watch(self):
        while not self._stop.is_set():
            for status in glob.glob("/proc/[0-9]*/cmdline"):
                try:
                    with open(status, "rb") as f:
                        if self.marker not in f.read() or status == "/proc/%d/cmdline" % os.getpid():
                            continue
                    with open(status[:-len("cmdline")] + "status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.peak = max(self.peak, int(line.split()[1]) * 1024)
                                self.seen = True
                except OSError:
                    continue
            self._stop.wait(0.2)


def setUpModule():
    if not CONFIG["emulator"]:
        raise unittest.SkipTest("the fixtures go into a Wine prefix")
    CONFIG["program"] = Program(CONFIG["exe"], CONFIG["emulator"], folder=PROGRAM_FOLDER)
    CONFIG["server"] = ApiServer(CONFIG["certs"]).__enter__()


def tearDownModule():
    CONFIG["server"].__exit__(None, None, None)
    for folder in (PROGRAM_FOLDER, HELPER_FOLDER, SYSTEM_ONLY_FOLDER):
        shutil.rmtree(os.path.join(CONFIG["program"].prefix, "drive_c", folder), ignore_errors=True)


class FloodsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        program = CONFIG["program"]
        self.server = CONFIG["server"]
        self.server.state.reset()
        self.drive_c = os.path.join(program.prefix, "drive_c")
        recent_host, _ = program.recent_folder()
        roaming_host = os.path.dirname(os.path.dirname(os.path.dirname(recent_host)))
        self.minecraft_host = os.path.join(roaming_host, ".minecraft")
        shutil.rmtree(self.minecraft_host, ignore_errors=True)
        os.makedirs(os.path.join(self.minecraft_host, "mods"))
        with open(os.path.join(self.minecraft_host, "mods", PLANTED_MOD), "wb") as f:
            f.write(PLANTED_MOD_BYTES)
        system_only = os.path.join(self.drive_c, SYSTEM_ONLY_FOLDER)
        os.makedirs(system_only, exist_ok=True)
        with open(os.path.join(system_only, SYSTEM_ONLY_NAME), "wb") as f:
            f.write(b"found by the system-files phase alone\n")
        self.cleanups = [lambda: shutil.rmtree(self.minecraft_host, ignore_errors=True),
                         lambda: shutil.rmtree(system_only, ignore_errors=True)]

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()

    # --- floods ----------------------------------------------------------------

    def plant_recycle_records(self):
        folder = os.path.join(self.drive_c, "$Recycle.Bin", "S-1-5-21-1000-2000-3000-1001")
        os.makedirs(folder, exist_ok=True)
        self.cleanups.append(lambda: shutil.rmtree(folder, ignore_errors=True))
        source = None
        for i in range(RECYCLE_RECORDS):
            if i % LINKS_PER_FILE == 0:
                source = os.path.join(folder, "$I%06d.txt" % i)
                with open(source, "wb") as f:
                    f.write(recycle_record("C:\\Users\\player\\Documents\\plain-%d.txt" % i))
                continue
            os.link(source, os.path.join(folder, "$I%06d.txt" % i))

    def plant_userassist_values(self):
        program = CONFIG["program"]
        host_dir = os.path.join(self.drive_c, HELPER_FOLDER)
        shutil.rmtree(host_dir, ignore_errors=True)
        os.makedirs(host_dir)
        shutil.copyfile(CONFIG["helper"], os.path.join(host_dir, "planter.exe"))
        windows_dir = "C:\\" + HELPER_FOLDER
        process = subprocess.Popen(
            [program.emulator, windows_dir + "\\planter.exe", "userassist", str(USERASSIST_VALUES),
             str(USERASSIST_NAME_CHARS), windows_dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            with open(os.path.join(host_dir, "stop"), "w"):
                pass
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.cleanups.append(stop)
        deadline = time.monotonic() + 180
        while not os.path.exists(os.path.join(host_dir, "ready")):
            self.assertFalse(os.path.exists(os.path.join(host_dir, "failed")), "the values could not be planted")
            self.assertIsNone(process.poll(), "the planter ended early")
            self.assertLess(time.monotonic(), deadline, "the values were not planted in time")
            time.sleep(0.1)

    def plant_version_jars(self):
        folder = os.path.join(self.minecraft_host, "versions", "1.20.1-flood")
        os.makedirs(folder)
        # Sparse: the disk holds none of it, reading gives zeros.
        for i in range(FLOOD_JARS):
            with open(os.path.join(folder, "flood-%04d.jar" % i), "wb") as f:
                f.truncate(JAR_BYTES)

    # --- the scan --------------------------------------------------------------

    def scan(self):
        self.server.state.script("/v1/claim", [CLAIMED])
        self.server.state.script("/v1/rules", [{"status": 200, "rules": "valid", "ruleList": RULES}])
        program = CONFIG["program"]
        # The Windows path it is started by: this script's own arguments hold
        # only the host path of the build.
        memory = PeakMemory(program.windows_exe)
        run = program.run(["--plain", "--no-wait", "--api", self.server.url], stdin=INPUT,
                          timeout=BUDGET_SECONDS + 30, watch=memory)
        self.assertEqual(run.code, 0, run.stdout.decode("utf-8", "replace")[-2000:])
        requests = self.server.state.recorded()
        routes = [(r["method"], r["path"]) for r in requests]
        self.assertEqual(routes[-1], ("POST", COMPLETE_PATH), routes)
        findings = []
        for r in requests:
            if r["path"] == FINDINGS_PATH:
                findings += json.loads(r["rawBody"].decode("utf-8"))["findings"]
        incomplete = json.loads(requests[-1]["rawBody"].decode("utf-8"))["incompletePhases"]
        return run.seconds, memory, findings, incomplete

    # --- what shows that a flood was read --------------------------------------

    def assertRecycleRecordsCounted(self, findings, incomplete):
        counts = [int(m.group(1)) for f in findings if f["module"] == "recycle_bin"
                  for m in [re.match(r"C: (\d+) entries", f["detail"])] if m]
        self.assertEqual(len(counts), 1, incomplete)
        self.assertGreater(counts[0], 0)

    def assertUserAssistMatched(self, findings, incomplete):
        matched = [f for f in findings if f.get("ruleId") == "e2e-userassist"]
        self.assertEqual(len(matched), 1, incomplete)

    def assertVersionJarsCutShort(self, findings, incomplete):
        # Far more than a share can hash: the share stopped the phase.
        self.assertIn("minecraft files", incomplete)

    def test_each_flood_is_bounded_and_the_later_phases_still_run(self):
        table = [
            ("recycle bin records", self.plant_recycle_records, self.assertRecycleRecordsCounted),
            ("UserAssist values", self.plant_userassist_values, self.assertUserAssistMatched),
            ("version jars", self.plant_version_jars, self.assertVersionJarsCutShort),
        ]
        for name, plant, assertFloodRead in table:
            with self.subTest(flood=name):
                self.server.state.reset()
                mark = len(self.cleanups)
                try:
                    plant()
                    seconds, memory, findings, incomplete = self.scan()
                finally:
                    while len(self.cleanups) > mark:
                        self.cleanups.pop()()
                print("%s: %.1f s, peak %.1f MiB, notes %s" % (name, seconds, memory.peak / 1048576.0, incomplete),
                      file=sys.stderr)
                self.assertLess(seconds, BUDGET_SECONDS)
                self.assertTrue(memory.seen, "the program's process was not found to measure")
                assertFloodRead(findings, incomplete)
                self.assertLess(memory.peak, PEAK_LIMIT_BYTES)
                # The later phases ran: the system-files phase found its file.
                system_only = [f for f in findings if f.get("ruleId") == "e2e-sysonly"]
                self.assertEqual(len(system_only), 1, incomplete)
                self.assertTrue(system_only[0]["evidence"]["path"].endswith(SYSTEM_ONLY_NAME), system_only[0])
                self.assertNotIn("upload", incomplete)
                mods = [f for f in findings if f.get("ruleId") == "e2e-mod"]
                self.assertEqual(len(mods), 1, incomplete)
                self.assertEqual(mods[0]["module"], "minecraft_files")
                self.assertTrue(mods[0]["evidence"]["path"].endswith(PLANTED_MOD))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("helper")
    parser.add_argument("certs")
    parser.add_argument("--emulator")
    args, rest = parser.parse_known_args()
    CONFIG.update(exe=args.exe, helper=args.helper, certs=args.certs, emulator=args.emulator)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

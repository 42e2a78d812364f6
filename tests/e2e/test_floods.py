"""End-to-end cases of dravik-stub.exe against a player who floods sources to
starve, blind or exhaust the scan. One table: each row plants its floods in
a Wine prefix of its own, runs the real program in plain mode against a test
API of its own, and is judged by what that server received. Every row must
end inside the 240-second budget with exit 0, stay under 256 MiB at its
peak (read from outside, from the kernel's record of the Wine process), have
a file only the system-files phase can find matched, upload everything (no
"upload" note), send the known-bad mod's hash match and the match the row
itself names.

The rows run at the same time, a few at once (see `parallel_rows`): each
row is this script started again with --row, in a process of its own that
writes what it saw into a JSON file; the test here judges those facts.

usage: test_floods.py <dravik-stub.exe> <hostile_helper.exe> <cert dir> [--emulator wine]
       test_floods.py ... --row <name> --facts <file>     (one row, no judging)
"""
import argparse
import collections
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import rules_doc  # noqa: E402
from api_server import ApiServer  # noqa: E402
from private_prefix import PrivatePrefix  # noqa: E402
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
# Planting is bounded too: a row that cannot plant in this time is broken.
PLANT_SECONDS = 240

HELPER_FOLDER = "dravik-e2e-floods-helper"
# A file in a folder no other phase reads: only the system-files phase finds
# it. C:\ is listed in name order and a depth-first walk takes the last name
# first, so this folder comes after C:\users (and %TEMP% inside it).
SYSTEM_ONLY_FOLDER = "dravik-e2e-floods-data"
SYSTEM_ONLY_NAME = "e2e-flood-sysonly-marker.dat"
PLANTED_MOD = "e2e-flood-mod.jar"
PLANTED_MOD_BYTES = b"a known-bad mod planted beside a flood\n"
WINDOWS_TEMP_MARKER = "e2e-flood-wintemp-marker.txt"
# Program names planted as UserAssist values (the helper numbers them).
USERASSIST_CHEAT = "cheat-0000000.exe"
AUTOCLICKER = "autoclicker"

# Each Recent name matches every one of these rules.
RECENT_RULES = 24
RECENT_TERMS = ["rf%02dx" % k for k in range(RECENT_RULES)]
RULE_HIT_CAP = 100

RULES = [
    rules_doc.rule("e2e-sysonly", "filename_term", "*flood-sysonly-marker*", "high", "System-only marker"),
    rules_doc.rule("e2e-mod", "sha256", hashlib.sha256(PLANTED_MOD_BYTES).hexdigest(), "high", "Planted mod"),
    rules_doc.rule("e2e-userassist", "exe_name", USERASSIST_CHEAT, "high", "Planted program"),
    rules_doc.rule("e2e-autoclicker", "exe_name", AUTOCLICKER + "-*.exe", "high", "Autoclicker"),
    rules_doc.rule("e2e-wintemp", "filename_term", "*flood-wintemp-marker*", "high", "Temp marker"),
] + [rules_doc.rule("e2e-recent-%02d" % k, "filename_term", "*%s*" % term, "medium", "Recent name %d" % k)
     for k, term in enumerate(RECENT_TERMS)]

RECYCLE_RECORDS = 300000
# ext4 allows 65,000 links to one file: the records share a few files.
LINKS_PER_FILE = 50000
USERASSIST_VALUES = 30000
USERASSIST_NAME_CHARS = 16000
FLOOD_JARS = 1500
JAR_BYTES = 64 * 1024 * 1024
UNINSTALL_KEYS = 100000
UNINSTALL_NAME_CHARS = 2000
BAM_VALUES = 600000
BAM_USERS = 10
CHAIN_DEPTH = 2000
# Chains side by side: under Wine one costs the walk some 45 s, within what
# the temporary-files phase and the drive walk are given; a few more do not
# cost a sound walk more than some thousand folders.
CHAINS = "abcd"
DECOY_JARS = 20000
RECENT_NAMES = 9000

CONFIG = {}


def recycle_record(path):
    """A version 2 $I record: header, size, deletion time, length, path."""
    text = (path + "\0").encode("utf-16-le")
    return struct.pack("<QQQI", 2, 4096, 133500000000000000, len(text) // 2) + text


class PeakMemory:
    """The highest resident set any process started as `marker` in the Wine
    prefix `prefix` reached, read from /proc while it runs (the kernel's
    high-water mark per process). Under Wine a Windows process is one host
    process whose command line holds the Windows path it was started by;
    the prefix tells it from the same program run elsewhere on the host."""

    def __init__(self, marker, prefix):
        self.marker = marker.encode()
        self.prefix = ("WINEPREFIX=" + prefix + "\0").encode()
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
        watched = []
        while not self._stop.is_set():
            # Once found, only its own record is read: several rows watch at once.
            for status in watched or self._find():
                try:
                    with open(status) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.peak = max(self.peak, int(line.split()[1]) * 1024)
                                self.seen = True
                    if status not in watched:
                        watched.append(status)
                except OSError:
                    if status in watched:
                        watched.remove(status)
            self._stop.wait(0.2)

    def _find(self):
        found = []
        for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
            folder = cmdline[:-len("cmdline")]
            try:
                with open(cmdline, "rb") as f:
                    if self.marker not in f.read() or folder == "/proc/%d/" % os.getpid():
                        continue
                with open(folder + "environ", "rb") as f:
                    if self.prefix in f.read():
                        found.append(folder + "status")
            except OSError:
                continue
        return found


# --- one row, in its own prefix ---------------------------------------------------

class RowPrefix:
    """The places of one private prefix that the floods go into, and a way
    to run the planting helper in it.

    Planting runs on one core (`core`): every registry call is a round trip
    to the prefix's Wine server, which costs several times less when both
    sides share a core than when each has to be woken on its own. The scan
    then runs wherever the host puts it (`release_core`)."""

    def __init__(self, prefix, core):
        self.prefix = prefix
        self.env = prefix.env()
        self.drive_c = os.path.join(prefix.path, "drive_c")
        self.core = core
        self.program = None

    def on_core(self):
        if self.core is not None:
            os.sched_setaffinity(0, {self.core})

    def start(self, row):
        # One Wine server for the whole row: the volatile keys planted live in
        # it. It outlives its last program by a minute, not for ever, in case
        # this process is ended before it can stop it.
        subprocess.run(["wineserver", "-p60"], env=self.env, check=True, preexec_fn=self.on_core)
        # Each row's program under a path of its own, so that its memory is
        # told apart from the other rows' running beside it.
        self.program = Program(CONFIG["exe"], CONFIG["emulator"], folder="dravik-e2e-flood-" + row,
                               prefix=self.prefix.path)
        recent_host, _ = self.program.recent_folder()
        self.recent = recent_host
        roaming = os.path.dirname(os.path.dirname(os.path.dirname(recent_host)))
        self.profile = os.path.dirname(os.path.dirname(roaming))
        # Where Wine points the user's TEMP.
        self.temp = os.path.join(self.profile, "Temp")
        self.windows_temp = os.path.join(self.drive_c, "windows", "temp")
        self.minecraft = os.path.join(roaming, ".minecraft")
        self.mods = os.path.join(self.minecraft, "mods")
        os.makedirs(self.mods)
        with open(os.path.join(self.mods, PLANTED_MOD), "wb") as f:
            f.write(PLANTED_MOD_BYTES)
        system_only = os.path.join(self.drive_c, SYSTEM_ONLY_FOLDER)
        os.makedirs(system_only)
        with open(os.path.join(system_only, SYSTEM_ONLY_NAME), "wb") as f:
            f.write(b"found by the system-files phase alone\n")
        helper = os.path.join(self.drive_c, HELPER_FOLDER)
        os.makedirs(helper)
        shutil.copyfile(CONFIG["helper"], os.path.join(helper, "planter.exe"))

    def plant_registry(self, *args):
        """Runs one planting role of the helper; it ends once its keys are in."""
        run = subprocess.run([CONFIG["emulator"], "C:\\" + HELPER_FOLDER + "\\planter.exe"] + [str(a) for a in args],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=PLANT_SECONDS, preexec_fn=self.on_core)
        if run.returncode != 0:
            raise AssertionError("planting %s failed with %d" % (args[0], run.returncode))

    def release_core(self):
        """Lets this prefix's Wine server (every thread of it) run anywhere."""
        if self.core is None:
            return
        marker = ("WINEPREFIX=" + self.prefix.path + "\0").encode()
        for environ in glob.glob("/proc/[0-9]*/environ"):
            folder = environ[:-len("environ")]
            try:
                with open(folder + "comm") as f:
                    if not f.read().startswith("wineserver"):
                        continue
                with open(environ, "rb") as f:
                    if marker not in f.read():
                        continue
                for task in os.listdir(folder + "task"):
                    os.sched_setaffinity(int(task), os.sched_getaffinity(0))
            except OSError:
                continue


# --- the floods: each plants into a RowPrefix ---------------------------------------

def plant_recycle_records(p):
    folder = os.path.join(p.drive_c, "$Recycle.Bin", "S-1-5-21-1000-2000-3000-1001")
    os.makedirs(folder)
    source = None
    for i in range(RECYCLE_RECORDS):
        name = os.path.join(folder, "$I%06d.txt" % i)
        if i % LINKS_PER_FILE == 0:
            source = name
            with open(source, "wb") as f:
                f.write(recycle_record("C:\\Users\\player\\Documents\\plain-%d.txt" % i))
        else:
            os.link(source, name)


def plant_userassist_values(p):
    p.plant_registry("userassist", USERASSIST_VALUES, USERASSIST_NAME_CHARS)


def plant_version_jars(p):
    folder = os.path.join(p.minecraft, "versions", "1.20.1-flood")
    os.makedirs(folder)
    # Sparse: the disk holds none of it, reading gives zeros.
    for i in range(FLOOD_JARS):
        with open(os.path.join(folder, "flood-%04d.jar" % i), "wb") as f:
            f.truncate(JAR_BYTES)


def plant_uninstall_keys(p):
    p.plant_registry("uninstall", UNINSTALL_KEYS, UNINSTALL_NAME_CHARS)


def plant_bam_values(p):
    # BAM is read before UserAssist: the autoclicker waits behind the flood.
    p.plant_registry("bam", BAM_VALUES, BAM_USERS)
    p.plant_registry("userassist", 1, 60, AUTOCLICKER)


def plant_temp_chain(p):
    for letter in CHAINS:
        # Made a level at a time from the one above: the whole path soon
        # grows past what the host takes in one call.
        fd = os.open(p.temp, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(CHAIN_DEPTH):
                os.mkdir(letter, dir_fd=fd)
                below = os.open(letter, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = below
        finally:
            os.close(fd)
    with open(os.path.join(p.windows_temp, WINDOWS_TEMP_MARKER), "wb") as f:
        f.write(b"left in the system's temporary folder\n")


def plant_decoy_jars(p):
    # "a-..." sorts before the mod's name: the listing meets them first.
    for i in range(DECOY_JARS):
        with open(os.path.join(p.mods, "a-decoy-%05d.jar" % i), "wb") as f:
            f.write(b"decoy %d\n" % i)


def plant_recent_names(p):
    terms = "-".join(RECENT_TERMS)
    for i in range(RECENT_NAMES):
        with open(os.path.join(p.recent, "e2e-%s-%04d.txt" % (terms, i)), "wb") as f:
            f.write(b"recent %d\n" % i)


# Every new flood at once, in one prefix.
ALL_AT_ONCE = [plant_uninstall_keys, plant_bam_values, plant_temp_chain, plant_decoy_jars, plant_recent_names]

# name: the floods it plants. Listed heaviest first: a pool starts the rows
# in this order, so that the longest do not come last.
ROWS = collections.OrderedDict([
    ("all at once", ALL_AT_ONCE),
    ("temp chain", [plant_temp_chain]),
    ("Recent names", [plant_recent_names]),
    ("BAM values", [plant_bam_values]),
    ("Uninstall keys", [plant_uninstall_keys]),
    ("UserAssist values", [plant_userassist_values]),
    ("decoy jars", [plant_decoy_jars]),
    ("version jars", [plant_version_jars]),
    ("recycle bin records", [plant_recycle_records]),
])


def row_slug(row):
    return re.sub(r"[^a-z0-9]+", "-", row.lower()).strip("-")


def summarise(batches):
    """What the judging needs of the uploaded batches (raw bodies), small
    enough to hand over whatever was planted: how many findings and bytes,
    the findings of each rule (the first few in full) and the phases' count
    summaries. A batch at a time: a flood may have sent hundreds of
    thousands of findings."""
    counts = collections.defaultdict(collections.Counter)
    first = collections.defaultdict(list)
    summaries = []
    total = 0
    sizes = []
    for body in batches:
        sizes.append(len(body))
        for f in json.loads(body.decode("utf-8"))["findings"]:
            total += 1
            rule = f.get("ruleId")
            if rule:
                counts[rule][f["module"]] += 1
                if len(first[rule]) < 5:
                    evidence = f.get("evidence", {})
                    first[rule].append({"module": f["module"], "path": evidence.get("path", ""),
                                        "source": evidence.get("source", "")})
            elif f["module"] in ("recycle_bin", "execution_history", "temp_files", "system_files") and \
                    " entries" in f["detail"]:
                summaries.append(f["module"] + ": " + f["detail"][-200:])
    return {"findings": total, "uploadBytes": sum(sizes), "largestBatchBytes": max(sizes, default=0),
            "ruleCounts": counts, "ruleFindings": first, "summaries": summaries}


def run_row(row, facts_path, core):
    facts = {"row": row}
    with PrivatePrefix(label="flood-" + row_slug(row)) as prefix, ApiServer(CONFIG["certs"]) as server:
        p = RowPrefix(prefix, core)
        p.start(row_slug(row))
        started = time.monotonic()
        for plant in ROWS[row]:
            plant(p)
        facts["plantSeconds"] = time.monotonic() - started
        p.release_core()

        server.state.script("/v1/claim", [CLAIMED])
        server.state.script("/v1/rules", [{"status": 200, "rules": "valid", "ruleList": RULES}])
        # The Windows path it is started by: this script's own arguments hold
        # only the host path of the build.
        memory = PeakMemory(p.program.windows_exe, prefix.path)
        run = p.program.run(["--plain", "--no-wait", "--api", server.url], stdin=INPUT,
                            timeout=BUDGET_SECONDS + 30, watch=memory)
        requests = server.state.recorded()
    routes = [(r["method"], r["path"]) for r in requests]
    facts.update({
        "code": run.code,
        "seconds": run.seconds,
        "output": run.stdout.decode("utf-8", "replace")[-2000:],
        "peakBytes": memory.peak,
        "measured": memory.seen,
        "lastRoute": list(routes[-1]) if routes else [],
        "incomplete": (json.loads(requests[-1]["rawBody"].decode("utf-8"))["incompletePhases"]
                       if routes and routes[-1] == ("POST", COMPLETE_PATH) else None),
    })
    facts.update(summarise(r["rawBody"] for r in requests if r["path"] == FINDINGS_PATH))
    with open(facts_path, "w") as f:
        json.dump(facts, f)


# --- the table --------------------------------------------------------------------

def parallel_rows():
    """How many rows run at once: half the cores. A row keeps about one core
    busy (the program and its Wine server mostly take turns), and the rest
    of the suite runs beside the table on the other half. The longest row
    (all at once) then bounds the table on eight cores; on two, the rows
    run one after another."""
    if os.environ.get("DRAVIK_FLOOD_ROWS"):
        return max(1, int(os.environ["DRAVIK_FLOOD_ROWS"]))
    return max(1, min(len(ROWS), len(cores()) // 2))


def cores():
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else [None] * (os.cpu_count() or 1)


def start_row(row, folder):
    """Runs one row in a process of its own; its facts, or why there are none."""
    facts_path = os.path.join(folder, row_slug(row) + ".json")
    command = [sys.executable, os.path.abspath(__file__), CONFIG["exe"], CONFIG["helper"], CONFIG["certs"],
               "--emulator", CONFIG["emulator"], "--row", row, "--facts", facts_path]
    # The rows' planting spread over the cores.
    core = cores()[list(ROWS).index(row) % len(cores())]
    if core is not None:
        command += ["--core", str(core)]
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            process.wait(timeout=PLANT_SECONDS + BUDGET_SECONDS + 120)
        except subprocess.TimeoutExpired:
            # Asked first, so that it removes its prefix and stops its server.
            process.terminate()
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        out.seek(0)
        log = out.read().decode("utf-8", "replace")
    if not os.path.exists(facts_path):
        return {"row": row, "error": log[-3000:] or "the row ended without a word"}
    with open(facts_path) as f:
        return json.load(f)


def report(facts):
    if "error" in facts:
        return "%s: no result\n%s" % (facts["row"], facts["error"])
    recent = sum(facts["ruleCounts"].get("e2e-recent-%02d" % k, {}).get("filename_term", 0)
                 for k in range(RECENT_RULES))
    matched = sorted(rule for rule in facts["ruleCounts"] if not rule.startswith("e2e-recent-"))
    return ("%s: planted in %.1f s, scan %.1f s, exit %d, peak %.1f MiB, %d findings in %.1f MiB of batches "
            "(largest %.1f MiB), matched %s and %d Recent name findings, incomplete %s" % (
                facts["row"], facts["plantSeconds"], facts["seconds"], facts["code"], facts["peakBytes"] / 1048576.0,
                facts["findings"], facts["uploadBytes"] / 1048576.0, facts["largestBatchBytes"] / 1048576.0,
                matched, recent, facts["incomplete"]))


class FloodsTest(unittest.TestCase):
    maxDiff = None

    # --- what shows that a row's flood was read ---------------------------------

    def assertRuleMatched(self, facts, rule, module, path_end=None, source=None):
        found = facts["ruleFindings"].get(rule, [])
        self.assertEqual(len(found), 1, "rule %s matched %d times; incomplete: %s" % (
            rule, len(found), facts["incomplete"]))
        self.assertEqual(found[0]["module"], module)
        if path_end:
            self.assertTrue(found[0]["path"].endswith(path_end), found[0])
        if source:
            self.assertEqual(found[0]["source"], source)

    # --- asked of every row --------------------------------------------------------

    def assertEndedInBudget(self, facts):
        self.assertEqual(facts["code"], 0, facts["output"])
        self.assertLess(facts["seconds"], BUDGET_SECONDS)
        self.assertEqual(facts["lastRoute"], ["POST", COMPLETE_PATH])

    def assertMemoryBounded(self, facts):
        self.assertTrue(facts["measured"], "the program's process was not found to measure")
        self.assertLess(facts["peakBytes"], PEAK_LIMIT_BYTES)

    def assertEverythingUploaded(self, facts):
        self.assertNotIn("upload", facts["incomplete"])

    def assertSystemOnlyMatched(self, facts):
        # The later phases ran: the system-files phase found its file.
        self.assertRuleMatched(facts, "e2e-sysonly", "system_files", SYSTEM_ONLY_NAME)

    def assertModMatched(self, facts):
        self.assertRuleMatched(facts, "e2e-mod", "minecraft_files", PLANTED_MOD)

    # --- what shows that a row's flood was read or bounded ---------------------------

    def assertRecycleRecordsCounted(self, facts):
        counts = [int(m.group(1)) for s in facts["summaries"] for m in [re.match(r"recycle_bin: C: (\d+) entries", s)]
                  if m]
        self.assertEqual(len(counts), 1, facts["incomplete"])
        self.assertGreater(counts[0], 0)

    def assertUserAssistMatched(self, facts):
        # The evidence holds the path cut to 1 KiB: the rule names the program.
        self.assertRuleMatched(facts, "e2e-userassist", "execution_history", source="userassist")

    def assertVersionJarsCutShort(self, facts):
        # Far more than a share can hash: the share stopped the phase.
        self.assertIn("minecraft files", facts["incomplete"])

    def assertBamFloodRead(self, facts):
        # Beside the one record the prefix holds: the program met the flood.
        counts = [int(m.group(1)) for s in facts["summaries"]
                  for m in [re.match(r"execution_history: bam (\d+) entries", s)] if m]
        self.assertEqual(len(counts), 1, facts["summaries"])
        self.assertGreater(counts[0], 1)

    def assertAutoclickerMatched(self, facts):
        self.assertRuleMatched(facts, "e2e-autoclicker", "execution_history", AUTOCLICKER + "-0000000.exe",
                               "userassist")

    def assertWindowsTempMatched(self, facts):
        found = [f for f in facts["ruleFindings"].get("e2e-wintemp", []) if f["module"] == "temp_files"]
        self.assertEqual(len(found), 1, "the temporary-files phase matched %d; incomplete: %s" % (
            len(found), facts["incomplete"]))
        self.assertTrue(found[0]["path"].lower().endswith("\\windows\\temp\\" + WINDOWS_TEMP_MARKER), found[0])

    def assertRecentRulesCapped(self, facts):
        # Every name matches every one of these rules: each rule's findings
        # stop at the cap, none is lost below it, and the cap is told.
        for k in range(RECENT_RULES):
            rule = "e2e-recent-%02d" % k
            self.assertEqual(facts["ruleCounts"].get(rule, {}).get("filename_term", 0), RULE_HIT_CAP, rule)
        # Besides the notes for the Recent listing's own cap and the drive
        # walk's matcher, which these names reach as well.
        rule_notes = [n for n in facts["incomplete"]
                      if n.endswith("capped") and n not in ("recent files capped", "system files matches capped")]
        self.assertTrue(rule_notes, facts["incomplete"])

    def row_checks(self, row):
        checks = {
            plant_recycle_records: [self.assertRecycleRecordsCounted],
            plant_userassist_values: [self.assertUserAssistMatched],
            plant_version_jars: [self.assertVersionJarsCutShort],
            plant_uninstall_keys: [],  # the mod's match, asked of every row
            plant_bam_values: [self.assertBamFloodRead, self.assertAutoclickerMatched],
            plant_temp_chain: [self.assertWindowsTempMatched],  # and the system-only file
            plant_decoy_jars: [],  # the mod's match
            plant_recent_names: [self.assertRecentRulesCapped],
        }
        return [self.assertEndedInBudget, self.assertMemoryBounded, self.assertEverythingUploaded,
                self.assertSystemOnlyMatched, self.assertModMatched] + \
            [check for plant in ROWS[row] for check in checks[plant]]

    def test_every_flood_is_bounded_and_its_match_arrives(self):
        if not CONFIG["emulator"]:
            self.skipTest("the fixtures go into Wine prefixes")
        started = time.monotonic()
        with tempfile.TemporaryDirectory() as folder, \
                concurrent.futures.ThreadPoolExecutor(max_workers=parallel_rows()) as pool:
            results = list(pool.map(lambda row: start_row(row, folder), ROWS))
        print("%d rows, %d at once: %.1f s" % (len(ROWS), parallel_rows(), time.monotonic() - started),
              file=sys.stderr)
        for facts in results:
            print(report(facts), file=sys.stderr)
        # Each check on its own, so that a row shows every way it fails.
        for facts in results:
            with self.subTest(flood=facts["row"]):
                self.assertNotIn("error", facts, facts.get("error"))
            if "error" in facts:
                continue
            for check in self.row_checks(facts["row"]):
                with self.subTest(flood=facts["row"], check=check.__name__):
                    check(facts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("helper")
    parser.add_argument("certs")
    parser.add_argument("--emulator")
    parser.add_argument("--row")
    parser.add_argument("--facts")
    parser.add_argument("--core", type=int)
    args, rest = parser.parse_known_args()
    CONFIG.update(exe=os.path.abspath(args.exe), helper=os.path.abspath(args.helper),
                  certs=os.path.abspath(args.certs), emulator=args.emulator)
    if args.row:
        # Ended from outside: the prefix is removed and its server stopped
        # on the way out.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        run_row(args.row, args.facts, args.core)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

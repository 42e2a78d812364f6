"""End-to-end table of dravik-stub.exe against servers and links that
misbehave during the upload: a stall in the middle of a request body, a body
read and never answered, answers whose bodies trickle after a 200, a 429, a
server that stalls every batch, and an uplink of 8,000 bytes a second.

A launcher profiles file of 200 profiles with names of 3,300 characters makes hundreds of
kilobytes of findings, so the upload takes many batches. Each row runs the
real program in plain mode under Wine, in a Wine prefix of its own with a
test API of its own, and all rows run at the same time. Each is judged by
what its server received (every finding, once where the row says so, and the
completion with its incomplete phases), by the exit code and by the time:
within the scan's budget of 240 seconds.

usage: test_network_faults.py <dravik-stub.exe> <cert dir> [--emulator wine]
"""
import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import texts  # noqa: E402
from api_server import ApiServer  # noqa: E402
from private_prefix import PrivatePrefix  # noqa: E402
from program_runner import Program  # noqa: E402

SESSION_ID = "e2e-Net-faults-5c3d"
TOKEN = "tok-e2e-net"
FINDINGS_PATH = "/v1/sessions/" + SESSION_ID + "/findings"
COMPLETE_PATH = "/v1/sessions/" + SESSION_ID + "/complete"
CLAIMED = {"status": 200, "body": json.dumps({"sessionId": SESSION_ID, "token": TOKEN})}
INPUT = b"\nDRVK-TEST-0001\n"
BUDGET_SECONDS = 240
# As many profiles as one profiles file may report, with long names: about
# 670 KB of findings, eleven batches of up to 64 KiB.
PROFILES = 200
NAME_LENGTH = 3300
SLOW_LINK_RATE = 8000  # bytes a second
# The server stops reading a batch after this much of it, and holds the
# connection far longer than the client waits for the answer.
STALL_AFTER = 20000
STALL_HOLD = 200
# An accepting answer whose body arrives at one byte a second.
TRICKLED_ACCEPT = {"status": 200, "trickle": 1, "body": json.dumps({"accepted": True, "note": "t" * 300})}
SENT_TEXT = texts.ENGLISH["scanCompleteBody"]
# One stall costs one attempt (its allowance, about a minute, and the wait
# before the retry), not the budget: a row with one stall ends well within this.
ONE_STALL_SECONDS = 120

CONFIG = {}


def profile_name(i):
    return "net-%03d-" % i + "n" * (NAME_LENGTH - 8)


def plant_profiles(program):
    recent_host, _ = program.recent_folder()
    roaming_host = os.path.dirname(os.path.dirname(os.path.dirname(recent_host)))
    minecraft = os.path.join(roaming_host, ".minecraft")
    os.makedirs(minecraft, exist_ok=True)
    profiles = {"p%03d" % i: {"name": profile_name(i)} for i in range(PROFILES)}
    with open(os.path.join(minecraft, "launcher_profiles.json"), "w") as f:
        json.dump({"profiles": profiles}, f)


# Each row: its name, what the server is told, what must hold afterwards.
# `scripts`: answers by path; `rate`: the findings read rate.
ROWS = [
    ("stall once mid-body", {"scripts": {FINDINGS_PATH: [{"stopReading": {"after": STALL_AFTER, "hold": STALL_HOLD}}]}}),
    ("read once and never answered", {"scripts": {FINDINGS_PATH: [{"action": "hold"}]}}),
    ("every 200 trickles its body", {"scripts": {FINDINGS_PATH: [TRICKLED_ACCEPT] * 40}}),
    ("the completion's 200 trickles its body", {"scripts": {COMPLETE_PATH: [TRICKLED_ACCEPT]}}),
    ("one 429 with Retry-After", {"scripts": {FINDINGS_PATH: [
        {"status": 429, "headers": {"Retry-After": "2"}, "body": json.dumps({"error": {"code": "rate_limited"}})}]}}),
    ("every batch stalled", {"scripts": {FINDINGS_PATH: [
        {"stopReading": {"after": STALL_AFTER, "hold": STALL_HOLD}}] * 20}}),
    ("8,000 B/s uplink", {"rate": SLOW_LINK_RATE}),
]

Outcome = collections.namedtuple("Outcome", "run requests incomplete")


def run_row(name, setup):
    """One whole scan in a prefix and against a server of its own."""
    label = "net-" + "".join(c if c.isalnum() else "-" for c in name)[:24]
    with PrivatePrefix(label=label) as prefix:
        program = Program(CONFIG["exe"], CONFIG["emulator"], prefix=prefix.path)
        plant_profiles(program)
        # Wine's services start with the prefix's first program: here, so the
        # row's time is the scan's.
        subprocess.run([CONFIG["emulator"], "wineboot"], env=prefix.env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        with ApiServer(CONFIG["certs"], findings_read_rate=setup.get("rate", 0)) as server:
            server.state.script("/v1/claim", [CLAIMED])
            for path, answers in setup.get("scripts", {}).items():
                server.state.script(path, answers)
            run = program.run(["--plain", "--no-wait", "--api", server.url], stdin=INPUT,
                              timeout=BUDGET_SECONDS + 60)
            requests = server.state.recorded()
            with server.state.lock:
                incomplete = list(server.state.incomplete)
    return Outcome(run, requests, incomplete)


def setUpModule():
    if not CONFIG["emulator"]:
        raise unittest.SkipTest("each row runs in a Wine prefix of its own")
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(ROWS)) as pool:
        futures = {name: pool.submit(run_row, name, setup) for name, setup in ROWS}
        # A row that could not run fails its own test, not the others.
        CONFIG["outcomes"] = {name: future.exception() or future.result() for name, future in futures.items()}
    sys.stderr.write("all rows: %.0f s\n" % (time.monotonic() - started))


class NetworkFaultsTest(unittest.TestCase):
    maxDiff = None

    def outcome(self, name):
        outcome = CONFIG["outcomes"][name]
        if isinstance(outcome, BaseException):
            raise outcome
        output = outcome.run.stdout.decode("utf-8", "replace")
        routes = [(r["method"], r["path"]) for r in outcome.requests]
        sys.stderr.write("%s: %.0f s, exit %d, %d findings requests, %d cut short\n" % (
            name, outcome.run.seconds, outcome.run.code, routes.count(("POST", FINDINGS_PATH)),
            len(outcome.incomplete)))
        self.assertLess(outcome.run.seconds, BUDGET_SECONDS, output[-2000:])
        self.assertEqual(routes[:2], [("POST", "/v1/claim"), ("GET", "/v1/rules")])
        return outcome, output

    def batches(self, outcome):
        return [r for r in outcome.requests if r["path"] == FINDINGS_PATH]

    def findings(self, outcome):
        """The findings of the batches the server accepted."""
        found = []
        for r in self.batches(outcome):
            if r["answer"] == 200:
                found += json.loads(r["rawBody"].decode("utf-8"))["findings"]
        return found

    def completions(self, outcome):
        return [json.loads(r["rawBody"].decode("utf-8")) for r in outcome.requests if r["path"] == COMPLETE_PATH]

    def assertEveryProfile(self, findings):
        profiles = sorted(set(f["detail"] for f in findings if f["module"] == "minecraft_files" and
                              f["detail"].startswith("profile net-")))
        self.assertEqual(profiles, ["profile " + profile_name(i) for i in range(PROFILES)])

    def assertEachOnce(self, findings):
        keys = collections.Counter(json.dumps(f, sort_keys=True) for f in findings)
        self.assertEqual([k[:120] for k, n in keys.items() if n > 1], [])

    def assertCompletedWithEverything(self, name):
        """Every finding accepted once, one completion without "upload",
        exit 0 and the player told the results were sent."""
        outcome, output = self.outcome(name)
        self.assertEqual(outcome.run.code, 0, output[-2000:])
        findings = self.findings(outcome)
        self.assertEveryProfile(findings)
        self.assertEachOnce(findings)
        completions = self.completions(outcome)
        self.assertEqual(len(completions), 1)
        self.assertNotIn("upload", completions[0]["incompletePhases"])
        self.assertEqual(outcome.requests[-1]["path"], COMPLETE_PATH)
        self.assertIn(SENT_TEXT, output)
        return outcome

    def test_a_stall_mid_body_costs_one_attempt(self):
        outcome = self.assertCompletedWithEverything("stall once mid-body")
        self.assertLess(outcome.run.seconds, ONE_STALL_SECONDS)
        # The stalled attempt never became a request; its batch came again.
        self.assertEqual(len(outcome.incomplete), 1)
        self.assertEqual(outcome.incomplete[0]["received"], STALL_AFTER)

    def test_a_body_read_and_never_answered_is_sent_again(self):
        outcome = self.assertCompletedWithEverything("read once and never answered")
        self.assertLess(outcome.run.seconds, ONE_STALL_SECONDS)
        # The batch the server kept without answering came again, whole, and
        # was accepted then.
        batches = self.batches(outcome)
        self.assertEqual([b["answer"] for b in batches[:2]], ["hold", 200])
        self.assertEqual(batches[0]["rawBody"], batches[1]["rawBody"])

    def test_a_200_whose_body_trickles_is_accepted_once(self):
        outcome = self.assertCompletedWithEverything("every 200 trickles its body")
        bodies = [r["rawBody"] for r in self.batches(outcome)]
        self.assertGreater(len(bodies), 5)
        self.assertEqual(len(bodies), len(set(bodies)))

    def test_a_completion_whose_body_trickles_is_sent_once(self):
        self.assertCompletedWithEverything("the completion's 200 trickles its body")

    def test_a_429_is_waited_for_and_asked_again(self):
        outcome = self.assertCompletedWithEverything("one 429 with Retry-After")
        batches = self.batches(outcome)
        self.assertEqual([b["answer"] for b in batches[:2]], [429, 200])
        self.assertEqual(batches[0]["rawBody"], batches[1]["rawBody"])
        self.assertGreaterEqual(batches[1]["at"] - batches[0]["at"], 2.0)

    def test_every_batch_stalled_ends_with_the_upload_noted(self):
        outcome, output = self.outcome("every batch stalled")
        # Nothing was accepted: the staff are told the upload is incomplete.
        self.assertEqual(self.batches(outcome), [])
        self.assertGreaterEqual(len(outcome.incomplete), 3)
        completions = self.completions(outcome)
        self.assertEqual(len(completions), 1)
        self.assertIn("upload", completions[0]["incompletePhases"])
        # The scan is complete, but the player is told some results could
        # not be sent, never that they were.
        self.assertNotIn(SENT_TEXT, output)
        self.assertIn(texts.ENGLISH["scanUnsentBody"], output)
        self.assertEqual(outcome.run.code, 0, output[-2000:])

    def test_a_slow_uplink_delivers_every_batch_once(self):
        outcome = self.assertCompletedWithEverything("8,000 B/s uplink")
        self.assertEqual(outcome.incomplete, [])
        bodies = [r["rawBody"] for r in self.batches(outcome)]
        self.assertEqual(len(bodies), len(set(bodies)))
        # The link is what this row is about: the upload took about a minute
        # and a half at that rate.
        self.assertGreater(sum(len(b) for b in bodies) / SLOW_LINK_RATE, 60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("certs")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    CONFIG.update(exe=args.exe, certs=args.certs, emulator=args.emulator or None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

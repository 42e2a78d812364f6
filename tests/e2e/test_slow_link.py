"""End-to-end case of dravik-stub.exe on a slow uplink: the test API reads
the findings bodies at 8,000 bytes a second, and a launcher profiles file of
900 long-named profiles makes batches of hundreds of kilobytes, each of which
takes the better part of a minute to get through. Judged by what the server
received: every batch whole and once, no "upload" note, exit 0.

usage: test_slow_link.py <dravik-stub.exe> <cert dir> [--emulator wine]
"""
import argparse
import collections
import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

from api_server import ApiServer  # noqa: E402
from program_runner import Program  # noqa: E402

SESSION_ID = "e2e-Slow-link-2b7e"
TOKEN = "tok-e2e-slow"
FINDINGS_PATH = "/v1/sessions/" + SESSION_ID + "/findings"
COMPLETE_PATH = "/v1/sessions/" + SESSION_ID + "/complete"
CLAIMED = {"status": 200, "body": json.dumps({"sessionId": SESSION_ID, "token": TOKEN})}
INPUT = b"\nDRVK-TEST-0001\n"
BUDGET_SECONDS = 240
READ_RATE = 8000  # bytes a second
PROFILES = 900
NAME_LENGTH = 740

CONFIG = {}


def profile_name(i):
    return "slow-%03d-" % i + "n" * (NAME_LENGTH - 9)


class SlowLinkTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not CONFIG["emulator"]:
            self.skipTest("the profiles file goes into a Wine prefix")
        self.program = Program(CONFIG["exe"], CONFIG["emulator"])
        recent_host, _ = self.program.recent_folder()
        roaming_host = os.path.dirname(os.path.dirname(os.path.dirname(recent_host)))
        self.minecraft_host = os.path.join(roaming_host, ".minecraft")
        # The prefix holds no game folder of its own: one here is a leftover.
        shutil.rmtree(self.minecraft_host, ignore_errors=True)
        os.makedirs(self.minecraft_host)
        profiles = {"p%03d" % i: {"name": profile_name(i)} for i in range(PROFILES)}
        with open(os.path.join(self.minecraft_host, "launcher_profiles.json"), "w") as f:
            json.dump({"profiles": profiles}, f)

    def tearDown(self):
        shutil.rmtree(self.minecraft_host, ignore_errors=True)

    def test_large_batches_over_a_slow_uplink_arrive_whole_and_once(self):
        with ApiServer(CONFIG["certs"], findings_read_rate=READ_RATE) as server:
            server.state.script("/v1/claim", [CLAIMED])
            run = self.program.run(["--plain", "--no-wait", "--api", server.url], stdin=INPUT,
                                   timeout=BUDGET_SECONDS + 60)
            requests = server.state.recorded()
            with server.state.lock:
                incomplete = list(server.state.incomplete)
        output = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.code, 0, output[-2000:])

        routes = [(r["method"], r["path"]) for r in requests]
        self.assertEqual(routes[:2], [("POST", "/v1/claim"), ("GET", "/v1/rules")])
        self.assertEqual(routes[-1], ("POST", COMPLETE_PATH))
        self.assertTrue(all(route == ("POST", FINDINGS_PATH) for route in routes[2:-1]), routes)
        batches = [r["rawBody"] for r in requests[2:-1]]
        # No batch was given up on: none was sent twice, none was cut short.
        self.assertEqual(incomplete, [])
        self.assertEqual(len(batches), len(set(batches)), [len(b) for b in batches])

        findings = []
        for body in batches:
            findings += json.loads(body.decode("utf-8"))["findings"]
        keys = [json.dumps(f, sort_keys=True) for f in findings]
        repeated = [k for k, n in collections.Counter(keys).items() if n > 1]
        self.assertEqual(repeated, [])
        profiles = sorted(f["detail"] for f in findings if f["module"] == "minecraft_files" and
                          f["detail"].startswith("profile slow-"))
        self.assertEqual(profiles, ["profile " + profile_name(i) for i in range(PROFILES)])
        # The slow link is what this case is about: the large batches took
        # far longer than the 30 s that once cut every request.
        large = [len(b) for b in batches if len(b) > 300000]
        self.assertGreaterEqual(len(large), 2, [len(b) for b in batches])
        self.assertGreater(max(large) / READ_RATE, 40)

        completion = json.loads(requests[-1]["rawBody"].decode("utf-8"))
        self.assertNotIn("upload", completion["incompletePhases"])
        self.assertLess(run.seconds, BUDGET_SECONDS + 20)
        sys.stderr.write("scan %.0f s; batches of %s bytes\n" % (run.seconds, [len(b) for b in batches]))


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

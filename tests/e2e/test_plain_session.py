"""End-to-end tests of dravik-stub.exe in plain mode against the local HTTPS
test API: what the player sees, the exit code of every outcome, and every
request the server receives.

usage: test_plain_session.py <dravik-stub.exe> <cert dir> [--domain D] [--emulator wine]
"""
import argparse
import hashlib
import json
import math
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import rules_doc  # noqa: E402
import texts  # noqa: E402
from api_server import ApiServer, SilentListener  # noqa: E402
from program_runner import Program  # noqa: E402
from transcript import Transcript  # noqa: E402

USAGE = b"usage: dravik-stub --api <https://host> [--lang es|en] [--no-anim] [--plain] [--no-wait] [--diagnose]\n"
API_URL_ERROR = b"--api must be an https:// URL with no path\n"
USER_AGENT = "dravik-stub/0.1.0"
# The overall cap of one HTTPS request, in seconds.
REQUEST_CAP = 30
SESSION_ID = "e2e-Session-7f3a"
TOKEN = "tok-e2e-5b9c0d"
FINDINGS_PATH = "/v1/sessions/" + SESSION_ID + "/findings"
COMPLETE_PATH = "/v1/sessions/" + SESSION_ID + "/complete"
CLAIMED = {"status": 200, "body": json.dumps({"sessionId": SESSION_ID, "token": TOKEN})}
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
# Consent, a valid code of the test server, and the line the closing screen waits for.
VALID_INPUT = b"\nDRVK-TEST-0001\n\n"
CLAIM_AND_RULES = [("POST", "/v1/claim"), ("GET", "/v1/rules")]
ALL_STAGES = ["stagePreparing", "stageWorking", "stageFinishing"]
BATCH_BYTES = 65536

CONFIG = {}


def error_body(code):
    return json.dumps({"error": {"code": code}})


def rules_version():
    return json.loads(rules_doc.make_document())["version"]


def header_values(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def setUpModule():
    CONFIG["program"] = Program(CONFIG["exe"], CONFIG["emulator"])
    with open(CONFIG["program"].host_exe, "rb") as f:
        CONFIG["exe_sha256"] = hashlib.sha256(f.read()).hexdigest()
    CONFIG["server"] = ApiServer(CONFIG["certs"]).__enter__()


def tearDownModule():
    CONFIG["server"].__exit__(None, None, None)


class PlainSessionTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.program = CONFIG["program"]
        self.server = CONFIG["server"]
        self.server.state.reset()
        self.en = Transcript(texts.ENGLISH, CONFIG["domain"])
        self.es = Transcript(texts.SPANISH, CONFIG["domain"])

    # --- helpers -----------------------------------------------------------

    def script(self, path, *responses):
        self.server.state.script(path, list(responses))

    def run_plain(self, stdin, *extra, lang=None):
        return self.program.run(["--plain", "--api", self.server.url] + list(extra), stdin=stdin, lang=lang)

    def assertOutput(self, run, code, stdout, stderr=b""):
        # Text comparison first for a readable diff; surrogateescape keeps it
        # exact for bytes that are not UTF-8.
        self.assertMultiLineEqual(run.stdout.decode("utf-8", "surrogateescape"), stdout)
        self.assertEqual(run.stdout, stdout.encode("utf-8"))
        self.assertEqual(run.stderr, stderr)
        self.assertEqual(run.code, code, "exit code")

    def requests(self):
        return self.server.state.recorded()

    def assertRoute(self, requests, route):
        self.assertEqual([(r["method"], r["path"]) for r in requests], route)

    def assertHeaders(self, requests):
        """Every request: user agent and JSON headers; the bearer token only after the claim."""
        for r in requests:
            where = r["method"] + " " + r["path"]
            self.assertEqual(header_values(r, "User-Agent"), [USER_AGENT], where)
            self.assertEqual(header_values(r, "Content-Type"), ["application/json"], where)
            self.assertEqual(header_values(r, "Accept"), ["application/json"], where)
            if r["path"] == "/v1/claim":
                self.assertEqual(header_values(r, "Authorization"), [], where)
            else:
                self.assertEqual(header_values(r, "Authorization"), ["Bearer " + TOKEN], where)

    def completed(self, transcript):
        return transcript.scan_session(ALL_STAGES, transcript.outcome("scanCompleteTitle", "scanCompleteBody"))

    def run_with_findings_answer(self, answer, *extra):
        """A session whose first findings batch gets `answer`: the run and the requests."""
        self.script("/v1/claim", CLAIMED)
        self.script(FINDINGS_PATH, answer)
        run = self.run_plain(b"\nDRVK-TEST-0001\n", "--no-wait", *extra)
        return run, self.requests()

    def claim_body(self, code):
        return ('{"code":%s,"clientVersion":"0.1.0","clientSha256":"%s"}'
                % (json.dumps(code), CONFIG["exe_sha256"])).encode("utf-8")

    def complete_body(self, notes=()):
        return ('{"rulesVersion":%s,"incompletePhases":%s}'
                % (json.dumps(rules_version()), json.dumps(list(notes), separators=(",", ":")))).encode("utf-8")

    def batches(self, requests):
        """The findings of each findings request, after checking its shape."""
        result = []
        for r in requests:
            if r["path"] != FINDINGS_PATH:
                continue
            body = json.loads(r["rawBody"].decode("utf-8"))
            self.assertIsInstance(body, dict)
            self.assertEqual(list(body), ["findings"])
            self.assertIsInstance(body["findings"], list)
            self.assertGreaterEqual(len(body["findings"]), 1)
            self.assertLessEqual(len(body["findings"]), 500)
            result.append(body["findings"])
        return result

    # --- complete sessions --------------------------------------------------

    def test_complete_session_uploads_every_finding_in_order(self):
        recent_host, recent_windows = self.program.recent_folder()
        marker = "e2e-cheat-notes.txt"
        marker_content = b"notes kept by the end-to-end test\n" * 40
        fillers = ["e2e-filler-%03d.txt" % i for i in range(520)]
        made = []
        try:
            for name in fillers:
                made.append(os.path.join(recent_host, name))
                with open(made[-1], "wb") as f:
                    f.write(name.encode("ascii"))
            made.append(os.path.join(recent_host, marker))
            with open(made[-1], "wb") as f:
                f.write(marker_content)
            listed = sorted(n for n in os.listdir(recent_host) if os.path.isfile(os.path.join(recent_host, n)))
            rule_list = [
                {"id": "e2e-self", "type": "process_name", "severity": "high", "title": "The client as a process",
                 "params": {"pattern": "dravik-stub.exe"}},
                # A process rule that would match a recent file name must not fire on it.
                {"id": "e2e-cross", "type": "process_name", "severity": "low", "title": "Wrong pairing",
                 "params": {"pattern": fillers[0]}},
                {"id": "e2e-notes", "type": "filename_term", "severity": "medium", "title": "Notes opened recently",
                 "params": {"pattern": "*cheat-notes*"}},
            ]
            self.script("/v1/claim", CLAIMED)
            self.script("/v1/rules", {"status": 200, "rules": "valid", "ruleList": rule_list})
            # The Windows language is Spanish here: --lang en must win.
            run = self.program.run(["--api", self.server.url, "--lang", "en", "--plain"],
                                   stdin=b"\n  drvk-e2e-ab12 \n\n", lang="es_ES.UTF-8")
        finally:
            for path in made:
                if os.path.exists(path):
                    os.remove(path)

        self.assertOutput(run, 0, self.completed(self.en))

        requests = self.requests()
        batches = self.batches(requests)
        self.assertRoute(requests,
                         CLAIM_AND_RULES + [("POST", FINDINGS_PATH)] * len(batches) + [("POST", COMPLETE_PATH)])
        self.assertHeaders(requests)
        self.assertEqual(requests[0]["rawBody"], self.claim_body("DRVK-E2E-AB12"))
        self.assertEqual(requests[1]["rawBody"], b"")
        self.assertEqual(requests[-1]["rawBody"], self.complete_body())

        # Batches of at most 500 findings and 64 KiB; each but the last is
        # full: 500 findings, or too full for a finding of a few KiB more.
        findings = [f for batch in batches for f in batch]
        sizes = [len(r["rawBody"]) for r in requests if r["path"] == FINDINGS_PATH]
        for count, size in zip([len(b) for b in batches], sizes):
            self.assertLessEqual(count, 500)
            self.assertLessEqual(size, BATCH_BYTES)
        for count, size in zip([len(b) for b in batches[:-1]], sizes[:-1]):
            self.assertTrue(count == 500 or size > BATCH_BYTES - 8192, (count, size))
        self.assertGreaterEqual(len(batches), math.ceil(sum(sizes) / BATCH_BYTES))

        for f in findings:
            self.assertTrue(ISO_TIME.match(f["observedAt"]), f)
        # Upload order: every rule match first, by severity, each severity in
        # the order found (those of the phases, then those of rule
        # application), then processes, recent files, later phases.
        matches = [f for f in findings if "ruleId" in f]
        self.assertEqual(findings[:len(matches)], matches)
        severity_rank = {"high": 0, "medium": 1, "low": 2}
        rule_rank = {"process_name": 1, "filename_term": 2}
        order = [(severity_rank.get(f["severity"], 3), rule_rank.get(f["module"], 0)) for f in matches]
        self.assertEqual(order, sorted(order))
        rank = {"processes": 0, "recent_files": 1}
        modules = [f["module"] for f in findings[len(matches):]]
        self.assertEqual(modules, sorted(modules, key=lambda m: rank.get(m, 2)))

        processes = [f for f in findings if f["module"] == "processes"]
        recent = [f for f in findings if f["module"] == "recent_files"]
        process_rules = [f for f in findings if f["module"] == "process_name"]
        file_rules = [f for f in findings if f["module"] == "filename_term"]

        own = [f for f in processes if f["detail"].split(" ", 1)[0].lower() == "dravik-stub.exe"]
        self.assertTrue(own, "the running client is among the processes")
        self.assertTrue(any(self.program.windows_exe.lower() in f["detail"].lower() for f in own), own)
        self.assertEqual([(f["detail"], f["observedAt"]) for f in process_rules],
                         [(f["detail"], f["observedAt"]) for f in own])
        for f in process_rules:
            self.assertEqual(list(f), ["severity", "module", "detail", "observedAt", "ruleId", "title"])
            self.assertEqual((f["severity"], f["ruleId"], f["title"]), ("high", "e2e-self", "The client as a process"))

        # Every Recent entry once, without evidence (only a rule match carries it).
        self.assertEqual(sorted(f["detail"].split(" modified ", 1)[0] for f in recent), listed)
        for f in recent:
            self.assertEqual(list(f), ["severity", "module", "detail", "observedAt"], f)
            self.assertEqual(f["severity"], "clean")

        marker_finding = [f for f in recent if f["detail"].startswith(marker + " modified ")]
        self.assertEqual(len(marker_finding), 1)
        self.assertEqual(len(file_rules), 1, file_rules)
        rule_finding = file_rules[0]
        self.assertEqual(list(rule_finding),
                         ["severity", "module", "detail", "observedAt", "ruleId", "title", "evidence"])
        self.assertEqual((rule_finding["severity"], rule_finding["ruleId"], rule_finding["title"]),
                         ("medium", "e2e-notes", "Notes opened recently"))
        self.assertEqual(rule_finding["detail"], marker_finding[0]["detail"])
        self.assertEqual(rule_finding["observedAt"], marker_finding[0]["observedAt"])
        evidence = rule_finding["evidence"]
        self.assertEqual(list(evidence), ["path", "name", "sizeBytes", "modifiedAt", "createdAt", "sha256"])
        self.assertEqual(evidence["path"].lower(), (recent_windows + "\\" + marker).lower())
        self.assertEqual(evidence["name"], marker)
        self.assertEqual(evidence["sizeBytes"], len(marker_content))
        self.assertEqual(evidence["sha256"], hashlib.sha256(marker_content).hexdigest())
        self.assertTrue(ISO_TIME.match(evidence["modifiedAt"]), evidence)
        self.assertTrue(ISO_TIME.match(evidence["createdAt"]), evidence)

    def test_session_closed_by_staff(self):
        # 410 on the completion, shown in Spanish because Windows speaks Spanish.
        self.script("/v1/claim", CLAIMED)
        self.script(COMPLETE_PATH, {"status": 410, "body": error_body("session_closed")})
        # Natively the display language cannot be chosen per run: ask for Spanish.
        extra = [] if CONFIG["emulator"] else ["--lang", "es"]
        run = self.run_plain(VALID_INPUT, *extra, lang="es_ES.UTF-8")
        self.assertOutput(run, 0, self.es.scan_session(
            ALL_STAGES, self.es.outcome("sessionClosedTitle", "sessionClosedBody")))
        requests = self.requests()
        self.assertRoute(requests, CLAIM_AND_RULES + [("POST", FINDINGS_PATH), ("POST", COMPLETE_PATH)])
        self.assertHeaders(requests)

        # 410 on a findings batch: no completion call.
        self.server.state.reset()
        run, requests = self.run_with_findings_answer({"status": 410, "body": error_body("session_closed")})
        self.assertOutput(run, 0, self.en.scan_session(
            ["stagePreparing", "stageWorking"], self.en.outcome("sessionClosedTitle", "sessionClosedBody")))
        self.assertRoute(requests, CLAIM_AND_RULES + [("POST", FINDINGS_PATH)])

    # --- upload answers -----------------------------------------------------

    def test_findings_retried_after_server_error(self):
        run, requests = self.run_with_findings_answer({"status": 503, "body": error_body("unavailable")})
        self.assertOutput(run, 0, self.completed(self.en))
        self.assertRoute(requests, CLAIM_AND_RULES + [("POST", FINDINGS_PATH), ("POST", FINDINGS_PATH),
                                                      ("POST", COMPLETE_PATH)])
        self.assertHeaders(requests)
        self.batches(requests)
        self.assertEqual(requests[2]["rawBody"], requests[3]["rawBody"], "the refused batch is sent again")
        self.assertGreaterEqual(run.seconds, 2.0, "the retry waits 2 seconds")
        self.assertEqual(requests[-1]["rawBody"], self.complete_body())

    def assertNotAllSent(self, run):
        """A session completed with findings missing: the scan is complete
        (exit 0), and the player reads that some results could not be sent,
        never that the results were sent."""
        self.assertOutput(run, 0, self.en.scan_session(
            ALL_STAGES, self.en.outcome("scanCompleteTitle", "scanUnsentBody")))
        self.assertNotIn(texts.ENGLISH["scanCompleteBody"], run.stdout.decode("utf-8", "replace"))

    def test_findings_limit_still_completes(self):
        run, requests = self.run_with_findings_answer({"status": 413, "body": error_body("findings_limit")})
        self.assertNotAllSent(run)
        self.assertRoute(requests, CLAIM_AND_RULES + [("POST", FINDINGS_PATH), ("POST", COMPLETE_PATH)])
        self.assertHeaders(requests)
        # The server knows it asked for no more: no note.
        self.assertEqual(requests[-1]["rawBody"], self.complete_body())

    def test_refused_batch_still_completes_with_the_upload_noted(self):
        # --no-anim and --preview are accepted and change nothing here.
        run, requests = self.run_with_findings_answer({"status": 400, "body": error_body("invalid_request")},
                                                      "--no-anim", "--preview=anything")
        self.assertNotAllSent(run)
        self.assertRoute(requests, CLAIM_AND_RULES + [("POST", FINDINGS_PATH), ("POST", COMPLETE_PATH)])
        self.assertEqual(requests[-1]["rawBody"], self.complete_body(["upload"]))

    # --- rules --------------------------------------------------------------

    def test_rules_failures(self):
        cases = [
            ("unsigned", {"rules": "unsigned"}, 3, "rulesBadSignature"),
            ("tampered", {"rules": "tampered"}, 3, "rulesBadSignature"),
            ("signed by another key", {"rules": "other_key"}, 3, "rulesBadSignature"),
            ("not a rules document", {"body": '{"version":"1","rules":['}, 3, "rulesBadSignature"),
            ("unknown key", {"rules": "unknown_key"}, 4, "rulesUnknownKey"),
            ("expired", {"rules": "expired"}, 5, "rulesExpired"),
        ]
        for name, response, code, message in cases:
            with self.subTest(name):
                self.server.state.reset()
                self.script("/v1/claim", CLAIMED)
                self.script("/v1/rules", dict(response, status=200))
                # No --no-wait: the closing screen waits for the last line.
                run = self.run_plain(VALID_INPUT)
                self.assertOutput(run, code, self.en.scan_session(["stagePreparing"],
                                                                  self.en.rules_failure(message)))
                requests = self.requests()
                self.assertRoute(requests, CLAIM_AND_RULES)
                self.assertHeaders(requests)

        with self.subTest("rules not found"):
            self.server.state.reset()
            self.script("/v1/claim", CLAIMED)
            self.script("/v1/rules", {"status": 404, "body": error_body("not_found")})
            run = self.run_plain(VALID_INPUT)
            self.assertOutput(run, 1, self.en.scan_session(["stagePreparing"], self.en.session_failed()))
            self.assertRoute(self.requests(), CLAIM_AND_RULES)

    # --- claim --------------------------------------------------------------

    def test_claim_failures(self):
        cases = [
            # name, claim answers, input after the consent, codes sent, lines shown
            ("three invalid codes", [], "wrong-1\n\n x y \n", ["WRONG-1", "", "X Y"],
             ["codeInvalid", "codeInvalid", "codeInvalid", "tooManyAttempts"]),
            ("invalid then used",
             [{"status": 404, "body": error_body("code_not_found")}, {"status": 409, "body": error_body("code_used")}],
             "a\nb\n", ["A", "B"], ["codeInvalid", "codeUsed"]),
            ("expired", [{"status": 410, "body": error_body("code_expired")}], "c\n", ["C"], ["codeExpired"]),
            ("no response", [{"action": "close"}] * 3, "d\n", None, ["cannotConnect"]),
            ("server error", [{"status": 500, "body": error_body("internal")}], "e\n", ["E"], ["serverError"]),
        ]
        for name, answers, typed, codes, messages in cases:
            with self.subTest(name):
                self.server.state.reset()
                if answers:
                    self.script("/v1/claim", *answers)
                run = self.run_plain(b"\n" + typed.encode("utf-8"))
                self.assertOutput(run, 1, self.en.banner() + self.en.claim_failure(*messages))
                requests = self.requests()
                self.assertHeaders(requests)
                self.assertTrue(requests, "at least one claim")
                self.assertTrue(all(r["path"] == "/v1/claim" for r in requests), requests)
                if codes is not None:
                    self.assertEqual([r["rawBody"] for r in requests], [self.claim_body(c) for c in codes])

    def test_server_that_never_speaks_ends_at_the_request_cap(self):
        # The port accepts the connection and then says nothing: no TLS, no HTTP.
        with SilentListener() as silent:
            run = self.program.run(["--plain", "--api", silent.url], stdin=b"\nDRVK-TEST-0001\n",
                                   timeout=REQUEST_CAP + 60)
            connected = len(silent.accepted)
        self.assertOutput(run, 1, self.en.banner() + self.en.claim_failure("cannotConnect"))
        self.assertEqual(connected, 1, "the claim reached the listener")
        self.assertLess(run.seconds, REQUEST_CAP + 15)

    def test_bracketed_ipv6_address_reaches_the_server(self):
        try:
            server = ApiServer(CONFIG["certs"], host="::1").__enter__()
        except OSError:
            self.skipTest("no IPv6 loopback on this computer")
        try:
            run = self.program.run(["--plain", "--api", server.url], stdin=b"\nwrong-code\n")
            requests = server.state.recorded()
        finally:
            server.__exit__(None, None, None)
        self.assertOutput(run, 1, self.en.banner() + self.en.claim_failure("codeInvalid") + self.en.code_prompt())
        self.assertRoute(requests, [("POST", "/v1/claim")])
        self.assertEqual(requests[0]["rawBody"], self.claim_body("WRONG-CODE"))

    def test_input_closed_at_a_prompt(self):
        # Without --plain: output to a file is no console, so the plain mode runs.
        run = self.program.run(["--api", self.server.url], stdin=b"")
        self.assertOutput(run, 1, self.en.banner())
        # No arguments at all: the built-in API base is accepted.
        run = self.program.run([], stdin=b"")
        self.assertOutput(run, 1, self.en.banner())
        run = self.run_plain(b"\n")
        self.assertOutput(run, 1, self.en.banner() + self.en.code_prompt())
        self.assertEqual(self.requests(), [])

    # --- command line -------------------------------------------------------

    def test_usage_errors(self):
        url = self.server.url
        cases = [
            (["--bogus"], USAGE),
            (["--plain", "hello", "--api", url], USAGE),
            (["--plain", "--api"], USAGE),
            (["--plain", "--api="], USAGE),
            (["--api", url, "--lang=EN"], USAGE),
            (["--api", url, "--no-wait=1"], USAGE),
            (["--api", url, "=x"], USAGE),
            (["--bogus", "--api", "http://x"], USAGE),
            (["--plain", "--api", "http://x"], API_URL_ERROR),
            (["--api", "--plain"], API_URL_ERROR),
            (["--plain", "--api", url + "/v1"], API_URL_ERROR),
        ]
        # Addresses that name the test server but break the address rules: none
        # may reach it.
        host_port = url[len("https://"):]
        port = host_port.rsplit(":", 1)[1]
        for bad in ["http://" + host_port, url + "?probe=1", url + "/?probe=1", url + "#top", url + "/#top",
                    "https://user@" + host_port, "https://user:pw@" + host_port, url + " ", " " + url,
                    url + "\\", url + "//", "https://local host:" + port, "https://localhost:+" + port,
                    "https://localhost:0", "https://localhost:65536", "https://localhost:" + port + "0000",
                    "https://localhost:", "https://[::1", "https://::1:" + port, "https://127.0.0.1%2f:" + port,
                    "https://loc\u00e1lhost:" + port, "https://localhost\t:" + port]:
            cases.append((["--plain", "--api", bad], API_URL_ERROR))
        for args, message in cases:
            with self.subTest(" ".join(args)):
                run = self.program.run(args, stdin=b"\nDRVK-TEST-0001\n")
                self.assertEqual((run.code, run.stdout, run.stderr), (2, b"", message))
        self.assertEqual(self.requests(), [])

    def test_diagnose_reports_locally_and_sends_nothing(self):
        # The API base is not checked in this mode, only that it is not empty.
        run = self.program.run(["--diagnose", "--api", "http://not-https.example"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.stderr, b"")
        header = ("%s diagnose (local only, nothing is sent)\n\n" % CONFIG["domain"]).encode()
        self.assertTrue(run.stdout.startswith(header + b"WMI: "), run.stdout[:200])
        self.assertIn(b"\njava / minecraft processes (Toolhelp32):\n", run.stdout)
        self.assertIn(b"\n\nlauncher locations scanned:\n", run.stdout)
        self.assertIn(b"\n\nlaunchers detected:\n", run.stdout)
        self.assertNotIn(b"\r\n", run.stdout)
        self.assertEqual(self.requests(), [])
        run = self.program.run(["--diagnose", "--api="])
        self.assertEqual((run.code, run.stdout, run.stderr), (2, b"", USAGE))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("certs")
    parser.add_argument("--domain", default="dravik.example")
    parser.add_argument("--emulator", default="")
    args, rest = parser.parse_known_args()
    CONFIG.update(exe=args.exe, certs=args.certs, domain=args.domain, emulator=args.emulator or None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

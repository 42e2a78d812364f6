"""Builds the exact standard output that the plain console mode must write,
piece by piece, from the texts of one language and the official domain.

Lines end in "\\n" only; the code prompt leaves the cursor behind "> ", so the
line printed after a claim follows the prompt directly (the typed code is not
echoed when standard input is a file).
"""

SEPARATOR = "  \u00b7  "  # two spaces, a middle dot, two spaces
RULE = "-" * 60


class Transcript:
    def __init__(self, text, domain):
        self.t = text
        self.domain = domain
        self.terms_url = "https://" + domain + "/terms"
        self.site_url = "https://" + domain

    def lines(self, *lines):
        return "".join(line + "\n" for line in lines)

    def banner(self):
        t = self.t
        bullets = ["  - " + t[name] for name in (
            "readsProcesses", "readsRecentFiles", "readsSystemFiles", "readsMinecraftFolders",
            "readsJavaProcesses", "readsExecutionHistory", "readsRecycleBin", "readsTempFolders",
            "readsUsbHistory", "readsThisProgram")]
        return self.lines(self.domain, RULE, t["acceptTerms"], self.terms_url, "", t["whatThisReads"], *bullets,
                          "", t["readOnlyNote"], "", t["continueLabel"] + " [enter] / " + t["exitLabel"] + " [ctrl+c]")

    def code_prompt(self):
        return "\n" + self.t["sessionCodeLabel"] + " (" + self.t["codePlaceholder"] + ")\n> "

    def claim_failure(self, *messages):
        """One prompt per message: the invalid codes retry, the last line ends the run."""
        out = ""
        for message in messages:
            if message != "tooManyAttempts":
                out += self.code_prompt()
            out += self.lines(self.t[message])
        return out

    def stages(self, *stages):
        """The empty line after a claim, then the stage labels shown."""
        return "\n" + self.lines(*(self.t[stage] for stage in stages))

    def closing_links(self):
        t = self.t
        return self.lines(t["pressAnyKey"] + SEPARATOR + t["canCloseWindow"], "",
                          t["learnMore"] + " " + self.site_url,
                          t["officialDomain"] + " " + self.domain + SEPARATOR + t["downloadOnlyThere"])

    def outcome(self, title, body):
        return "\n" + self.lines(self.t[title], self.t[body], "") + self.closing_links()

    def rules_failure(self, message):
        # An empty line after the scan and another one opening the closing screen.
        return "\n" + self.lines("", self.t[message], "") + self.closing_links()

    def session_failed(self):
        return "\n" + self.lines(self.t["sessionFailed"])

    def scan_session(self, stages, ending):
        """A claim accepted at the first code, then the scan and its ending."""
        return self.banner() + self.code_prompt() + self.stages(*stages) + ending

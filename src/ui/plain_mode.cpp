#include "ui/plain_mode.h"

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text_utils.h"
#include "session/claim.h"
#include "session/scan.h"
#include "ui/client_cancel.h"
#include "ui/console_control.h"
#include "ui/queued_output.h"
#include "ui/session_outcomes.h"

namespace {

constexpr const char* separator = "  \xc2\xb7  ";  // two spaces, a middle dot, two spaces

// One run of the plain session: what it talks to, and its queued output.
struct Plain {
  const PlainSides& sides;
  ui::QueuedOutput& output;
};

// Every text of the plain mode goes through the queue: the session never
// waits for the console.
void writeText(Plain& plain, std::string text) { ui::queueOutput(plain.output, std::move(text)); }

void printLine(Plain& plain, const std::string& line) { writeText(plain, line + "\n"); }

// False at the end of standard input or on a read error.
bool readLine(Plain& plain, std::string& line) { return plain.sides.readLine(line); }

std::vector<std::string> closingLinks(const Text& text, const ui::Links& links) {
  return {
      std::string(text.pressAnyKey) + separator + text.canCloseWindow,
      "",
      std::string(text.learnMore) + " " + links.siteUrl,
      std::string(text.officialDomain) + " " + links.domain + separator + text.downloadOnlyThere,
  };
}

void printLines(Plain& plain, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) printLine(plain, line);
}

// Pause after a read that failed before the caller looks at `interrupted`:
// a Ctrl+C stops the pending console read at once, while the handler that
// sets the flag runs on a thread Windows starts for the event, so the read
// can come back first. A read that failed at the end of standard input
// costs this much and no more.
constexpr int handlerGraceMs = 100;

// The closing wait: its read failing is no failure of the session (the
// input may be at its end), so a Ctrl+C that stopped it is told only by the
// flag, which is given the time to be set.
void waitForLine(Plain& plain, bool noWait) {
  if (noWait) return;
  std::string ignored;
  if (!readLine(plain, ignored)) ui::sleepUnlessInterrupted(handlerGraceMs);
}

void showPlainError(Plain& plain, const Text& text, const ui::Links& links, const char* message, bool noWait) {
  printLine(plain, "");
  printLine(plain, message);
  printLine(plain, "");
  printLines(plain, closingLinks(text, links));
  waitForLine(plain, noWait);
}

void printBanner(Plain& plain, const Text& text, const ui::Links& links) {
  printLine(plain, links.domain);
  printLine(plain, std::string(60, '-'));
  printLine(plain, text.acceptTerms);
  printLine(plain, links.termsUrl);
  printLine(plain, "");
  printLine(plain, text.whatThisReads);
  for (const char* reads : ui::readsLines(text)) printLine(plain, std::string("  - ") + reads);
  printLine(plain, "");
  printLine(plain, text.readOnlyNote);
  printLine(plain, "");
  printLine(plain, std::string(text.continueLabel) + " [enter] / " + text.exitLabel + " [ctrl+c]");
}

int plainSession(Plain& plain, const Text& text, const ui::Links& links, bool noWait) {
  printBanner(plain, text, links);
  std::string line;
  if (!readLine(plain, line)) return 1;

  net::Session session;
  int attemptsLeft = ui::maxClaimAttempts;
  for (;;) {
    printLine(plain, "");
    writeText(plain, std::string(text.sessionCodeLabel) + " (" + text.codePlaceholder + ")\n> ");
    if (!readLine(plain, line)) return 1;
    const net::ClaimResult claimed = plain.sides.claim(line);
    // A Ctrl+C cut the claim short: what it returned says nothing about the code.
    if (ui::interrupted()) return 1;
    if (claimed.status == net::ClaimStatus::ok) {
      session = claimed.session;
      break;
    }
    if (claimed.status != net::ClaimStatus::invalidCode) {
      printLine(plain, ui::claimFailureMessage(text, claimed.status));
      return 1;
    }
    printLine(plain, text.codeInvalid);
    if (--attemptsLeft > 0) continue;
    printLine(plain, text.tooManyAttempts);
    return 1;
  }

  printLine(plain, "");
  const char* lastLabel = nullptr;
  net::ScanCallbacks callbacks;
  callbacks.cancelled = [] { return ui::interrupted(); };
  callbacks.progress = [&](double, net::Stage stage) {
    // The scan reports a stage before it polls the cancel: after a Ctrl+C
    // nothing more is printed.
    if (ui::interrupted()) return;
    const char* label = ui::stageLabel(text, static_cast<int>(stage));
    if (label != lastLabel) {
      printLine(plain, label);
      lastLabel = label;
    }
  };
  callbacks.sleep = [](int ms) { ui::sleepUnlessInterrupted(ms); };
  const net::ScanResult result = plain.sides.scan(session, callbacks);
  // Nothing more is shown after a Ctrl+C, as in the full-screen interface.
  if (ui::interrupted()) return 1;
  printLine(plain, "");

  if (const std::optional<ui::Outcome> outcome = ui::scanOutcome(result)) {
    printLines(plain, plainOutcomeLines(text, links, *outcome));
    waitForLine(plain, noWait);
    return 0;
  }
  const ui::ScanFailure failure = ui::scanFailure(text, result);
  // The rules failures keep the links on screen: the player has to fetch a
  // newer program from the official site.
  if (failure.exitCode != 1) {
    showPlainError(plain, text, links, failure.message, noWait);
  } else {
    printLine(plain, failure.message);
  }
  return failure.exitCode;
}

}  // namespace

std::vector<std::string> plainOutcomeLines(const Text& text, const ui::Links& links, ui::Outcome outcome) {
  const ui::OutcomeTexts texts = ui::outcomeTexts(text, outcome);
  std::vector<std::string> lines = {texts.title, texts.body, ""};
  for (std::string& line : closingLinks(text, links)) lines.push_back(std::move(line));
  return lines;
}

int runPlainSession(const PlainSides& sides, const Text& text, const ui::Links& links, bool noWait,
                    std::chrono::milliseconds drainLimit) {
  ui::QueuedOutput output(sides.write);
  Plain plain{sides, output};
  int code = 1;
  try {
    code = plainSession(plain, text, links, noWait);
    // A Ctrl+C or Ctrl+Break at any step, the closing wait included, ends
    // the run with 1, whatever the step made of its cut-short read.
    if (ui::interrupted()) code = 1;
  } catch (...) {
    // What cannot go on is a failed session, shown as one.
    if (!ui::interrupted()) {
      try {
        printLine(plain, "");
        printLine(plain, text.sessionFailed);
      } catch (...) {
      }
    }
    code = 1;
  }
  // The outcome is the player's to read, but a console they hold does not
  // hold the end: by now the session is over at the server.
  ui::waitUntilWritten(output, drainLimit);
  return code;
}

int runPlain(http::Client& client, const Text& text, const ui::Links& links, bool noWait) {
  const ui::ClientCancel cancel(client, [] { return ui::interrupted(); });
  PlainSides sides;
  sides.readLine = [](std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); };
  sides.claim = [&client](const std::string& code) { return net::claim(client, code); };
  sides.scan = [&client](const net::Session& session, const net::ScanCallbacks& callbacks) {
    return net::scan(client, session, callbacks);
  };
  sides.write = writeOut;
  return runPlainSession(sides, text, links, noWait);
}

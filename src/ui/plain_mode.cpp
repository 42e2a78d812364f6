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
#include "ui/session_outcomes.h"

namespace {

constexpr const char* separator = "  \xc2\xb7  ";  // two spaces, a middle dot, two spaces

void printLine(const std::string& line) { writeOut(line + "\n"); }

// False at the end of standard input or on a read error.
bool readLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

std::vector<std::string> closingLinks(const Text& text, const ui::Links& links) {
  return {
      std::string(text.pressAnyKey) + separator + text.canCloseWindow,
      "",
      std::string(text.learnMore) + " " + links.siteUrl,
      std::string(text.officialDomain) + " " + links.domain + separator + text.downloadOnlyThere,
  };
}

void printLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) printLine(line);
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
void waitForLine(bool noWait) {
  if (noWait) return;
  std::string ignored;
  if (!readLine(ignored)) ui::sleepUnlessInterrupted(handlerGraceMs);
}

void showPlainError(const Text& text, const ui::Links& links, const char* message, bool noWait) {
  printLine("");
  printLine(message);
  printLine("");
  printLines(closingLinks(text, links));
  waitForLine(noWait);
}

void printBanner(const Text& text, const ui::Links& links) {
  printLine(links.domain);
  printLine(std::string(60, '-'));
  printLine(text.acceptTerms);
  printLine(links.termsUrl);
  printLine("");
  printLine(text.whatThisReads);
  for (const char* reads : ui::readsLines(text)) printLine(std::string("  - ") + reads);
  printLine("");
  printLine(text.readOnlyNote);
  printLine("");
  printLine(std::string(text.continueLabel) + " [enter] / " + text.exitLabel + " [ctrl+c]");
}

int plainSession(http::Client& client, const Text& text, const ui::Links& links, bool noWait) {
  printBanner(text, links);
  std::string line;
  if (!readLine(line)) return 1;

  net::Session session;
  int attemptsLeft = ui::maxClaimAttempts;
  for (;;) {
    printLine("");
    writeOut(std::string(text.sessionCodeLabel) + " (" + text.codePlaceholder + ")\n> ");
    if (!readLine(line)) return 1;
    const net::ClaimResult claimed = net::claim(client, line);
    // A Ctrl+C cut the claim short: what it returned says nothing about the code.
    if (ui::interrupted()) return 1;
    if (claimed.status == net::ClaimStatus::ok) {
      session = claimed.session;
      break;
    }
    if (claimed.status != net::ClaimStatus::invalidCode) {
      printLine(ui::claimFailureMessage(text, claimed.status));
      return 1;
    }
    printLine(text.codeInvalid);
    if (--attemptsLeft > 0) continue;
    printLine(text.tooManyAttempts);
    return 1;
  }

  printLine("");
  const char* lastLabel = nullptr;
  net::ScanCallbacks callbacks;
  callbacks.cancelled = [] { return ui::interrupted(); };
  callbacks.progress = [&](double, net::Stage stage) {
    // The scan reports a stage before it polls the cancel: after a Ctrl+C
    // nothing more is printed.
    if (ui::interrupted()) return;
    const char* label = ui::stageLabel(text, static_cast<int>(stage));
    if (label != lastLabel) {
      printLine(label);
      lastLabel = label;
    }
  };
  callbacks.sleep = [](int ms) { ui::sleepUnlessInterrupted(ms); };
  const net::ScanResult result = net::scan(client, session, callbacks);
  // Nothing more is shown after a Ctrl+C, as in the full-screen interface.
  if (ui::interrupted()) return 1;
  printLine("");

  if (const std::optional<ui::Outcome> outcome = ui::scanOutcome(result)) {
    printLines(plainOutcomeLines(text, links, *outcome));
    waitForLine(noWait);
    return 0;
  }
  const ui::ScanFailure failure = ui::scanFailure(text, result);
  // The rules failures keep the links on screen: the player has to fetch a
  // newer program from the official site.
  if (failure.exitCode != 1) {
    showPlainError(text, links, failure.message, noWait);
  } else {
    printLine(failure.message);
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

int runPlain(http::Client& client, const Text& text, const ui::Links& links, bool noWait) {
  const ui::ClientCancel cancel(client, [] { return ui::interrupted(); });
  try {
    const int code = plainSession(client, text, links, noWait);
    // A Ctrl+C or Ctrl+Break at any step, the closing wait included, ends
    // the run with 1, whatever the step made of its cut-short read.
    return ui::interrupted() ? 1 : code;
  } catch (...) {
    if (ui::interrupted()) return 1;
    // What cannot go on is a failed session, shown as one.
    try {
      printLine("");
      printLine(text.sessionFailed);
    } catch (...) {
    }
    return 1;
  }
}

#include "ui/plain_mode.h"

#include <windows.h>

#include <iostream>
#include <string>

#include "foundation/text_utils.h"
#include "session/claim.h"
#include "session/scan.h"

namespace {

constexpr int maxClaimAttempts = 3;
constexpr const char* separator = "  \xc2\xb7  ";  // two spaces, a middle dot, two spaces

void printLine(const std::string& line) { writeOut(line + "\n"); }

// False at the end of standard input or on a read error.
bool readLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

void printClosingLinks(const Text& text, const ui::Links& links) {
  printLine(std::string(text.pressAnyKey) + separator + text.canCloseWindow);
  printLine("");
  printLine(std::string(text.learnMore) + " " + links.siteUrl);
  printLine(std::string(text.officialDomain) + " " + links.domain + separator + text.downloadOnlyThere);
}

void waitForLine(bool noWait) {
  if (noWait) return;
  std::string ignored;
  readLine(ignored);
}

void showPlainError(const Text& text, const ui::Links& links, const char* message, bool noWait) {
  printLine("");
  printLine(message);
  printLine("");
  printClosingLinks(text, links);
  waitForLine(noWait);
}

void printBanner(const Text& text, const ui::Links& links) {
  printLine(links.domain);
  printLine(std::string(60, '-'));
  printLine(text.acceptTerms);
  printLine(links.termsUrl);
  printLine("");
  printLine(text.whatThisReads);
  for (const char* reads : {text.readsProcesses, text.readsRecentFiles, text.readsSystemFiles,
                            text.readsMinecraftFolders, text.readsJavaProcesses, text.readsExecutionHistory,
                            text.readsRecycleBin, text.readsTempFolders, text.readsUsbHistory, text.readsThisProgram}) {
    printLine(std::string("  - ") + reads);
  }
  printLine("");
  printLine(text.readOnlyNote);
  printLine("");
  printLine(std::string(text.continueLabel) + " [enter] / " + text.exitLabel + " [ctrl+c]");
}

const char* stageLabel(const Text& text, net::Stage stage) {
  if (stage == net::Stage::preparing) return text.stagePreparing;
  if (stage == net::Stage::finishing) return text.stageFinishing;
  return text.stageWorking;
}

}  // namespace

int runPlain(http::Client& client, const Text& text, const ui::Links& links, bool noWait) {
  printBanner(text, links);
  std::string line;
  if (!readLine(line)) return 1;

  net::Session session;
  int attemptsLeft = maxClaimAttempts;
  for (;;) {
    printLine("");
    writeOut(std::string(text.sessionCodeLabel) + " (" + text.codePlaceholder + ")\n> ");
    if (!readLine(line)) return 1;
    const net::ClaimResult claimed = net::claim(client, line);
    if (claimed.status == net::ClaimStatus::ok) {
      session = claimed.session;
      break;
    }
    switch (claimed.status) {
      case net::ClaimStatus::invalidCode:
        printLine(text.codeInvalid);
        if (--attemptsLeft > 0) continue;
        printLine(text.tooManyAttempts);
        return 1;
      case net::ClaimStatus::codeUsed: printLine(text.codeUsed); return 1;
      case net::ClaimStatus::codeExpired: printLine(text.codeExpired); return 1;
      case net::ClaimStatus::noResponse: printLine(text.cannotConnect); return 1;
      default: printLine(text.serverError); return 1;
    }
  }

  printLine("");
  const char* lastLabel = nullptr;
  net::ScanCallbacks callbacks;
  callbacks.cancelled = [] { return false; };
  callbacks.progress = [&](double, net::Stage stage) {
    const char* label = stageLabel(text, stage);
    if (label != lastLabel) {
      printLine(label);
      lastLabel = label;
    }
  };
  callbacks.sleep = [](int ms) { Sleep(static_cast<DWORD>(ms)); };
  const net::ScanResult result = net::scan(client, session, callbacks);
  printLine("");

  switch (result) {
    case net::ScanResult::complete:
    case net::ScanResult::sessionClosed: {
      const bool complete = result == net::ScanResult::complete;
      printLine(complete ? text.scanCompleteTitle : text.sessionClosedTitle);
      printLine(complete ? text.scanCompleteBody : text.sessionClosedBody);
      printLine("");
      printClosingLinks(text, links);
      waitForLine(noWait);
      return 0;
    }
    case net::ScanResult::rulesInvalid: showPlainError(text, links, text.rulesBadSignature, noWait); return 3;
    case net::ScanResult::rulesUnknownKey: showPlainError(text, links, text.rulesUnknownKey, noWait); return 4;
    case net::ScanResult::rulesExpired: showPlainError(text, links, text.rulesExpired, noWait); return 5;
    default: printLine(text.sessionFailed); return 1;
  }
}

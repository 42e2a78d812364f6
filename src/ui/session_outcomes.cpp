/*
 * Each choice is a switch or comparison whose fallback covers every value it does not name: any
 * stage but preparing and finishing reads as working, any claim status not listed gets the server
 * error, and any scan result without an outcome becomes a failed session with exit code 1. Only
 * the three rules failures get their own codes, 3, 4 and 5, which the callers pass on as the
 * process exit code.
 */
#include "ui/session_outcomes.h"

namespace ui {

std::array<const char*, 10> readsLines(const Text& text) {
  return {text.readsProcesses,        text.readsRecentFiles, text.readsSystemFiles, text.readsMinecraftFolders,
          text.readsJavaProcesses,    text.readsExecutionHistory, text.readsRecycleBin, text.readsTempFolders,
          text.readsUsbHistory,       text.readsThisProgram};
}

// The stage comes as an int, so a value outside `net::Stage` is compared as a number and falls to
// the working label.
const char* stageLabel(const Text& text, int stage) {
  if (stage == static_cast<int>(net::Stage::preparing)) return text.stagePreparing;
  if (stage == static_cast<int>(net::Stage::finishing)) return text.stageFinishing;
  return text.stageWorking;
}

const char* claimFailureMessage(const Text& text, net::ClaimStatus status) {
  switch (status) {
    case net::ClaimStatus::codeUsed: return text.codeUsed;
    case net::ClaimStatus::codeExpired: return text.codeExpired;
    case net::ClaimStatus::noResponse: return text.cannotConnect;
    default: return text.serverError;
  }
}

// A result mapped here ends with exit code 0 for the callers; nullopt sends them to scanFailure
// for the message and code.
std::optional<Outcome> scanOutcome(net::ScanResult result) {
  switch (result) {
    case net::ScanResult::complete: return Outcome::complete;
    case net::ScanResult::sessionClosed: return Outcome::sessionClosed;
    case net::ScanResult::completeUnsent: return Outcome::completeUnsent;
    default: return std::nullopt;
  }
}

OutcomeTexts outcomeTexts(const Text& text, Outcome outcome) {
  switch (outcome) {
    case Outcome::complete: return {text.scanCompleteTitle, text.scanCompleteBody};
    case Outcome::completeUnsent: return {text.scanCompleteTitle, text.scanUnsentBody};
    // The closed session's texts for any other value: they claim nothing.
    default: return {text.sessionClosedTitle, text.sessionClosedBody};
  }
}

ScanFailure scanFailure(const Text& text, net::ScanResult result) {
  switch (result) {
    case net::ScanResult::rulesInvalid: return {text.rulesBadSignature, 3};
    case net::ScanResult::rulesUnknownKey: return {text.rulesUnknownKey, 4};
    case net::ScanResult::rulesExpired: return {text.rulesExpired, 5};
    default: return {text.sessionFailed, 1};
  }
}

}  // namespace ui

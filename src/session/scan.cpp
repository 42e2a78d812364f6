#include "session/scan.h"

#include "build_config.h"
#include "collectors/phases.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "rules/name_matching.h"
#include "rules/rule_application.h"
#include "rules/rule_set.h"
#include "rules/signature.h"
#include "session/finding_json.h"

namespace net {

namespace apiPaths {
std::wstring findings(const Session& session) { return L"/v1/sessions/" + toWide(session.id) + L"/findings"; }
std::wstring complete(const Session& session) { return L"/v1/sessions/" + toWide(session.id) + L"/complete"; }
}  // namespace apiPaths

FindingsBatch buildBatch(const std::vector<Finding>& findings, std::size_t first) {
  FindingsBatch batch;
  batch.body = "{\"findings\":[";
  for (std::size_t i = first; i < findings.size() && batch.count < maxBatchFindings; ++i) {
    const std::string object = json::dump(findingToJson(findings[i]));
    // The 3 counts the comma before the object and the closing "]}".
    if (batch.count > 0 && batch.body.size() + object.size() + 3 > maxBatchBytes) break;
    if (batch.count > 0) batch.body.push_back(',');
    batch.body += object;
    ++batch.count;
  }
  batch.body += "]}";
  return batch;
}

namespace {

bool cancelRequested(const ScanCallbacks& callbacks) { return callbacks.cancelled && callbacks.cancelled(); }

}  // namespace

ScanResult uploadFindings(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                          const std::vector<Finding>& findings, std::chrono::steady_clock::time_point deadline,
                          std::vector<std::string>& incompletePhases) {
  const std::wstring path = apiPaths::findings(session);
  const std::size_t total = findings.size();
  std::size_t accepted = 0;
  while (accepted < total) {
    if (cancelRequested(callbacks)) return ScanResult::cancelled;
    if (std::chrono::steady_clock::now() >= deadline) {
      incompletePhases.push_back("upload");
      break;
    }
    const FindingsBatch batch = buildBatch(findings, accepted);
    const http::Response response = client.post(path, batch.body, session.token);
    if (response.status == 200) {
      accepted += batch.count;
      callbacks.progress(0.5 + 0.45 * static_cast<double>(accepted) / static_cast<double>(total), Stage::working);
      continue;
    }
    if (response.status == 410) return ScanResult::sessionClosed;
    if (response.status == 0 || response.status >= 500) {
      callbacks.sleep(retryDelay);
      continue;
    }
    // The server keeps what it accepted and wants no more: not an error.
    if (errorCode(response) == "findings_limit") break;
    return ScanResult::failed;
  }
  return ScanResult::complete;
}

namespace {

ScanResult resultOfVerification(rules::VerifyResult verified) {
  switch (verified) {
    case rules::VerifyResult::ok: return ScanResult::complete;
    case rules::VerifyResult::unknownKey: return ScanResult::rulesUnknownKey;
    case rules::VerifyResult::expired: return ScanResult::rulesExpired;
    default: return ScanResult::rulesInvalid;
  }
}

// State of one scan call.
struct ScanRun {
  http::Client& client;
  const Session& session;
  const ScanCallbacks& callbacks;
  std::chrono::steady_clock::time_point sessionDeadline;
  std::vector<std::string> incompletePhases;

  bool deadlineReached() const { return std::chrono::steady_clock::now() >= sessionDeadline; }
  // A progress report that is followed by a poll: true means cancelled.
  bool reportAndPoll(double fraction, Stage stage) {
    callbacks.progress(fraction, stage);
    return cancelRequested(callbacks);
  }

  ScanResult run();
  ScanResult complete(const rules::RuleSet& ruleSet);
};

ScanResult ScanRun::run() {
  if (reportAndPoll(0.05, Stage::preparing)) return ScanResult::cancelled;

  const http::Response rulesResponse = client.get(apiPaths::rules, session.token);
  if (rulesResponse.status != 200) return ScanResult::failed;
  const auto ruleSet = rules::parseRuleSet(rulesResponse.body);
  if (!ruleSet) return ScanResult::rulesInvalid;
  // The time is taken after the download, so a slow download cannot make
  // expired rules pass.
  const ScanResult verified = resultOfVerification(rules::verify(*ruleSet, build_config::rulesPublicKey, nowIso()));
  if (verified != ScanResult::complete) return verified;

  std::vector<Finding> early;
  if (reportAndPoll(0.15, Stage::working)) return ScanResult::cancelled;
  if (deadlineReached() || !collectProcesses(early)) incompletePhases.push_back("processes");
  if (reportAndPoll(0.3, Stage::working)) return ScanResult::cancelled;
  if (deadlineReached() || !collectRecentFiles(early)) incompletePhases.push_back("recent files");

  std::vector<Finding> uploads = early;
  // The other phases, in their fixed order. They are called even when the
  // deadline has passed: each decides through the stop predicate what it
  // still does.
  const StopPredicate stop = [this] { return deadlineReached(); };
  const auto addNotes = [this](const std::vector<std::string>& notes) {
    incompletePhases.insert(incompletePhases.end(), notes.begin(), notes.end());
  };

  if (reportAndPoll(0.35, Stage::working)) return ScanResult::cancelled;
  PhaseResult minecraft;
  collectMinecraftFiles(*ruleSet, uploads, stop, minecraft);
  addNotes(minecraft.notes);

  if (reportAndPoll(0.36, Stage::working)) return ScanResult::cancelled;
  bool javaCutShort = false;
  PhaseResult javaProcesses;
  collectJavaProcesses(*ruleSet, uploads, stop, javaCutShort, javaProcesses);
  if (javaCutShort) incompletePhases.push_back("java processes");
  addNotes(javaProcesses.notes);

  if (reportAndPoll(0.37, Stage::working)) return ScanResult::cancelled;
  ExecutionHistoryResult history;
  collectExecutionHistory(*ruleSet, uploads, stop, history);
  addNotes(history.notes);

  if (reportAndPoll(0.38, Stage::working)) return ScanResult::cancelled;
  PhaseResult recycleBin;
  collectRecycleBin(*ruleSet, uploads, stop, recycleBin);
  addNotes(recycleBin.notes);

  if (reportAndPoll(0.39, Stage::working)) return ScanResult::cancelled;
  PhaseResult tempFiles;
  collectTempFiles(*ruleSet, uploads, stop, tempFiles);
  addNotes(tempFiles.notes);

  if (reportAndPoll(0.395, Stage::working)) return ScanResult::cancelled;
  PhaseResult usb;
  collectUsbHistory(uploads, stop, usb);
  addNotes(usb.notes);

  if (reportAndPoll(0.4, Stage::working)) return ScanResult::cancelled;
  rules::NameMatcher systemFilesMatcher(*ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  SystemFilesResult systemFiles;
  collectSystemFiles(systemFilesMatcher, uploads, stop, systemFiles);
  addNotes(systemFiles.notes);
  if (systemFiles.matchesCapped) incompletePhases.push_back("system files matches capped");

  if (reportAndPoll(0.45, Stage::working)) return ScanResult::cancelled;
  std::vector<Finding> matches = rules::applyNameRules(*ruleSet, early);
  for (Finding& match : matches) uploads.push_back(std::move(match));

  const ScanResult uploaded =
      uploadFindings(client, session, callbacks, uploads, sessionDeadline, incompletePhases);
  if (uploaded != ScanResult::complete) return uploaded;
  return complete(*ruleSet);
}

ScanResult ScanRun::complete(const rules::RuleSet& ruleSet) {
  callbacks.progress(0.97, Stage::finishing);
  const std::wstring path = apiPaths::complete(session);
  const std::string body = completeBody(ruleSet, incompletePhases);
  for (;;) {
    if (cancelRequested(callbacks)) return ScanResult::cancelled;
    const http::Response response = client.post(path, body, session.token);
    if (response.status == 200 || response.status == 410) {
      callbacks.progress(1.0, Stage::finishing);
      return response.status == 200 ? ScanResult::complete : ScanResult::sessionClosed;
    }
    if (deadlineReached()) return ScanResult::failed;
    callbacks.sleep(retryDelay);
  }
}

}  // namespace

ScanResult scanWithin(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                      std::chrono::steady_clock::duration budget) {
  ScanRun run{client, session, callbacks, std::chrono::steady_clock::now() + budget, {}};
  return run.run();
}

ScanResult scan(http::Client& client, const Session& session, const ScanCallbacks& callbacks) {
  return scanWithin(client, session, callbacks, scanBudget);
}

}  // namespace net

#include "session/scan.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "build_config.h"
#include "collectors/phases.h"
#include "collectors/source_shares.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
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

const FindingsBatch& batchAt(BatchWriter& writer, const FindingOrder& findings, std::size_t first) {
  FindingsBatch& batch = writer.batch;
  if (first == writer.batchFirst) return batch;
  // What the batch before carried over is the object of this batch's first finding.
  const bool opensWithCarried = !writer.carried.empty() && first == writer.batchFirst + batch.count;
  writer.batchFirst = first;
  batch.count = 0;
  std::string& body = batch.body;  // its room is kept from one batch to the next
  body.assign("{\"findings\":[");
  std::size_t i = first;
  if (opensWithCarried && first < findings.size()) {
    // The first finding of a batch always travels.
    body += writer.carried;
    batch.count = 1;
    ++i;
  }
  writer.carried.clear();
  for (; i < findings.size() && batch.count < maxBatchFindings; ++i) {
    const std::size_t mark = body.size();
    if (batch.count > 0) body.push_back(',');
    writeFinding(body, *findings[i]);
    // The object and its comma are in already; the 2 counts the closing "]}".
    if (batch.count > 0 && body.size() + 2 > maxBatchBytes) {
      writer.carried.assign(body, mark + 1, std::string::npos);
      body.resize(mark);
      break;
    }
    ++batch.count;
  }
  body += "]}";
  return batch;
}

FindingsBatch buildBatch(const FindingOrder& findings, std::size_t first) {
  BatchWriter writer;
  batchAt(writer, findings, first);
  return std::move(writer.batch);
}

namespace {

bool cancelRequested(const ScanCallbacks& callbacks) { return callbacks.cancelled && callbacks.cancelled(); }

// What is left until `end`, as a request's time limit (zero or less: none).
std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
}

// The wait before asking again, or empty when it would not end before `end`.
std::optional<std::chrono::milliseconds> waitBefore(const http::Response& response,
                                                    std::chrono::steady_clock::time_point end) {
  const std::chrono::milliseconds wait = retryWait(response, std::chrono::system_clock::now());
  if (wait >= timeLeft(end)) return std::nullopt;
  return wait;
}

}  // namespace

ScanResult uploadFindings(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                          const FindingOrder& findings, std::chrono::steady_clock::time_point uploadEnd,
                          std::vector<std::string>& incompletePhases) {
  const std::wstring path = apiPaths::findings(session);
  const std::size_t total = findings.size();
  std::size_t accepted = 0;
  BatchWriter batches;
  http::RequestOptions options;
  options.bodyNeeded = batchBodyNeeded;
  const auto unsent = [&incompletePhases] {
    incompletePhases.push_back("upload");
    return ScanResult::completeUnsent;
  };
  // The first batch (the rule matches travel first) is sent even when the
  // collection ran past the deadline: a scan that found something always
  // tries to report it.
  for (bool first = true; accepted < total; first = false) {
    if (cancelRequested(callbacks)) return ScanResult::cancelled;
    options.limit = timeLeft(uploadEnd);
    if (first) {
      options.limit = std::max<std::chrono::milliseconds>(options.limit, requestGrace);
    } else if (options.limit <= std::chrono::milliseconds::zero()) {
      return unsent();
    }
    const FindingsBatch& batch = batchAt(batches, findings, accepted);
    const http::Response response = client.post(path, batch.body, session.token, options);
    switch (batchAnswer(response)) {
      case BatchAnswer::accepted:
        accepted += batch.count;
        callbacks.progress(0.5 + 0.45 * static_cast<double>(accepted) / static_cast<double>(total), Stage::working);
        break;
      case BatchAnswer::closed:
        return ScanResult::sessionClosed;
      case BatchAnswer::limitReached:
        // The server keeps what it accepted and knows it wants no more.
        return ScanResult::completeUnsent;
      case BatchAnswer::refused:
        // The staff still hear how the scan ended, and that findings are missing.
        return unsent();
      case BatchAnswer::retry: {
        const auto wait = waitBefore(response, uploadEnd);
        if (!wait) return unsent();
        callbacks.sleep(static_cast<int>(wait->count()));
        break;
      }
    }
  }
  return ScanResult::complete;
}

ScanResult completeSession(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                           const std::string& body, std::chrono::steady_clock::time_point deadline) {
  const std::wstring path = apiPaths::complete(session);
  http::RequestOptions options;
  options.bodyNeeded = [](std::int32_t) { return false; };
  // The staff's end state: opened whatever given-up batches still live.
  options.essential = true;
  for (bool first = true;; first = false) {
    if (cancelRequested(callbacks)) return ScanResult::cancelled;
    options.limit = timeLeft(deadline);
    if (first) options.limit = std::max<std::chrono::milliseconds>(options.limit, requestGrace);
    const http::Response response = client.post(path, body, session.token, options);
    if ((response.status >= 200 && response.status < 300) || response.status == 410) {
      callbacks.progress(1.0, Stage::finishing);
      return response.status == 410 ? ScanResult::sessionClosed : ScanResult::complete;
    }
    const auto wait = waitBefore(response, deadline);
    if (!wait) return ScanResult::failed;
    callbacks.sleep(static_cast<int>(wait->count()));
  }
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

// A phase that ended in an exception: one "review" finding of its module.
Finding phaseFailure(const std::string& module, const std::string& what) {
  const std::string error = truncateUtf8("phase stopped by an unexpected error: " + what, maxDetailBytes);
  Finding finding = makeFinding(module, error, std::string());
  finding.severity = "review";
  finding.error = error;
  return finding;
}

// A phase's error finding and where it goes: after the findings that phase
// left in its list (`list` in ScanRun::run's lists).
struct PlacedFailure {
  std::size_t list = 0;
  std::size_t at = 0;
  Finding finding;
};

// State of one scan call.
struct ScanRun {
  http::Client& client;
  const Session& session;
  const ScanCallbacks& callbacks;
  const std::vector<ScanPhase>& phases;
  std::chrono::steady_clock::time_point sessionDeadline;
  std::chrono::steady_clock::time_point collectionDeadline;
  // No findings batch runs past it: the rest is the completion's.
  std::chrono::steady_clock::time_point uploadDeadline;
  // The end of the running phase's share of the collection time.
  std::chrono::steady_clock::time_point phaseDeadline;
  std::vector<std::string> incompletePhases;
  // Error findings of failed phases, kept apart from the finding lists with
  // room for one a phase, so recording one never needs memory a phase that
  // ran out of it may have left exhausted.
  std::vector<PlacedFailure> failures;
  // A phase's stop predicate saw the cancel: the poll after the phase ends
  // the scan, whatever the callback answers by then.
  bool cancelSeen = false;

  bool collectionOver() const { return std::chrono::steady_clock::now() >= collectionDeadline; }
  // What a phase polls: its share of the collection time, and the user's
  // cancel, so that a Ctrl+C ends the scan within one step of the phase
  // instead of after it.
  bool stopCollecting() {
    if (!cancelSeen) cancelSeen = cancelRequested(callbacks);
    return cancelSeen || std::chrono::steady_clock::now() >= phaseDeadline;
  }
  // A progress report that is followed by a poll: true means cancelled.
  bool reportAndPoll(double fraction, Stage stage) {
    callbacks.progress(fraction, stage);
    return cancelSeen || cancelRequested(callbacks);
  }

  ScanResult run();
  std::optional<http::Response> fetchRules();
  void runPhase(const ScanPhase& phase, std::size_t phasesLeft, const rules::RuleSet& ruleSet,
                std::vector<Finding>& findings, std::size_t list);
  ScanResult complete(const rules::RuleSet& ruleSet, ScanResult uploaded);
};

// The rules document. A server that asks to be asked later (408, 429) is,
// after its wait, while that wait ends within the collection time; any
// other answer is final. Empty when cancelled during a wait.
std::optional<http::Response> ScanRun::fetchRules() {
  http::RequestOptions options;
  options.bodyNeeded = [](std::int32_t status) { return status == 200; };
  for (;;) {
    http::Response response = client.get(apiPaths::rules, session.token, options);
    if (response.status != 408 && response.status != 429) return response;
    const auto wait = waitBefore(response, collectionDeadline);
    if (!wait) return response;
    callbacks.sleep(static_cast<int>(wait->count()));
    if (cancelRequested(callbacks)) return std::nullopt;
    // Asked again only within the collection time: the upload's reserve is
    // not the rules' to spend.
    options.limit = timeLeft(collectionDeadline);
  }
}

ScanResult ScanRun::run() {
  // One file is hashed once per scan, however many paths lead to it (hard
  // links planted by the thousand): the phases and rule application share
  // what was hashed on this thread.
  HashMemoScope hashMemo;
  if (reportAndPoll(0.05, Stage::preparing)) return ScanResult::cancelled;

  std::optional<rules::RuleSet> ruleSet;
  {
    const std::optional<http::Response> rulesResponse = fetchRules();
    if (!rulesResponse) return ScanResult::cancelled;
    if (rulesResponse->status != 200) return ScanResult::failed;
    ruleSet = rules::parseRuleSet(rulesResponse->body);
  }  // the document (up to 1 MiB) is not kept beside the rules read from it
  if (!ruleSet) return ScanResult::rulesInvalid;
  // The time is taken after the download, so a slow download cannot make
  // expired rules pass.
  const ScanResult verified = resultOfVerification(rules::verify(*ruleSet, build_config::rulesPublicKey, nowIso()));
  if (verified != ScanResult::complete) return verified;

  // The findings, list by list: the early phases' together (rule
  // application looks at them), every later phase's in a list of its own,
  // cut to its size once the phase is over. One list for all would, each
  // time it doubled, hold its old and its new room at once: three records
  // of 760 bytes for every finding made so far, in the last phase beside its
  // folder map.
  std::vector<std::vector<Finding>> lists(1);
  lists.reserve(phases.size() + 2);
  failures.reserve(phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const ScanPhase& phase = phases[i];
    if (reportAndPoll(phase.fraction, Stage::working)) return ScanResult::cancelled;
    if (!phase.early) lists.emplace_back();
    const std::size_t list = phase.early ? 0 : lists.size() - 1;
    runPhase(phase, phases.size() - i, *ruleSet, lists[list], list);
  }

  if (reportAndPoll(0.45, Stage::working)) return ScanResult::cancelled;
  // Rule application hashes the matched recent files: it stops reading them
  // with collection, so the upload keeps its reserve.
  rules::HashTime hashTime;
  hashTime.stop = [this] { return collectionOver(); };
  hashTime.end = collectionDeadline;
  lists.push_back(rules::applyNameRules(*ruleSet, lists.front(), rules::heldFileHash, hashTime, &incompletePhases));
  // The upload takes the findings where they lie, each failed phase's error
  // finding after what that phase found; failures come in phase order, so
  // their places in a list only grow.
  std::size_t total = failures.size();
  for (const std::vector<Finding>& list : lists) total += list.size();
  FindingOrder uploads;
  uploads.reserve(total);
  for (std::size_t list = 0; list < lists.size(); ++list) {
    const std::vector<Finding>& findings = lists[list];
    std::size_t next = 0;
    for (const PlacedFailure& failure : failures) {
      if (failure.list != list) continue;
      for (; next < failure.at; ++next) uploads.push_back(&findings[next]);
      uploads.push_back(&failure.finding);
    }
    for (; next < findings.size(); ++next) uploads.push_back(&findings[next]);
  }
  putRuleMatchesFirst(uploads);

  const ScanResult uploaded = uploadFindings(client, session, callbacks, uploads, uploadDeadline, incompletePhases);
  if (uploaded != ScanResult::complete && uploaded != ScanResult::completeUnsent) return uploaded;
  return complete(*ruleSet, uploaded);
}

// Runs one phase unless the collection time is spent. An exception out of
// the phase ends only that phase: its own notes give way to its one note, an
// error finding of its module is added and the scan goes on with the next
// phase. What it appended before is kept: each finding went in whole, and
// dropping them would let a phase that can be made to fail erase the matches
// it had already found. Only when memory ran out are its plain findings
// dropped (its rule matches stay), since a list that exhausted memory would
// also sink the upload.
void ScanRun::runPhase(const ScanPhase& phase, std::size_t phasesLeft, const rules::RuleSet& ruleSet,
                       std::vector<Finding>& findings, std::size_t list) {
  if (collectionOver()) {
    incompletePhases.push_back(phase.note);
    return;
  }
  phaseDeadline = phaseShareEnd(std::chrono::steady_clock::now(), collectionDeadline, phasesLeft);
  const StopPredicate stop = [this] { return stopCollecting(); };
  // What recording a failure takes is made before the phase runs: once it
  // has exhausted memory, that may not be had.
  std::string note = phase.note;
  incompletePhases.reserve(incompletePhases.size() + 1);
  PlacedFailure reserved{list, 0, phaseFailure(phase.module, "out of memory")};
  const std::size_t before = findings.size();
  std::vector<std::string> notes;
  PhaseContext context{ruleSet, findings, stop, notes, phaseDeadline};
  bool failed = true;
  bool outOfMemory = false;
  bool unknownFailure = false;
  std::string failure;
  try {
    phase.run(context);
    failed = false;
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::exception& e) {
    try {
      failure = e.what();
    } catch (const std::bad_alloc&) {
      outOfMemory = true;  // even its text did not fit
    }
  } catch (...) {
    unknownFailure = true;
  }
  if (!failed) {
    incompletePhases.insert(incompletePhases.end(), notes.begin(), notes.end());
    // Cut to its size once the phase is over (not after a failure: a phase
    // that exhausted memory leaves none for the copy).
    findings.shrink_to_fit();
    return;
  }
  std::vector<std::string>().swap(notes);
  if (outOfMemory) {
    // In place, without allocating: what this phase found that no rule
    // matched goes. The first two phases' entries are matched only later,
    // by rule application: those a name rule matches stay for it.
    const bool early = phase.early;
    const auto kept = std::remove_if(
        findings.begin() + static_cast<std::ptrdiff_t>(before), findings.end(), [early, &ruleSet](const Finding& f) {
          return f.ruleId.empty() && !(early && rules::nameRuleMatches(ruleSet, f));
        });
    findings.erase(kept, findings.end());
  } else {
    try {
      reserved.finding = phaseFailure(phase.module, unknownFailure ? "unknown exception" : failure);
    } catch (const std::bad_alloc&) {
      // Its own text did not fit: the reserved one says what is known.
    }
  }
  reserved.at = findings.size();
  failures.push_back(std::move(reserved));  // within the room reserved for it
  incompletePhases.push_back(std::move(note));
}

// The completion, once the upload went on to it: a completed session keeps
// what the upload says of its findings (all accepted or not).
ScanResult ScanRun::complete(const rules::RuleSet& ruleSet, ScanResult uploaded) {
  callbacks.progress(0.97, Stage::finishing);
  const ScanResult completed =
      completeSession(client, session, callbacks, completeBody(ruleSet, incompletePhases), sessionDeadline);
  return completed == ScanResult::complete ? uploaded : completed;
}

ScanPhase phase(double fraction, const char* module, const char* note, bool early,
                std::function<void(PhaseContext&)> run) {
  ScanPhase result;
  result.fraction = fraction;
  result.module = module;
  result.note = note;
  result.early = early;
  result.run = std::move(run);
  return result;
}

void addNotes(PhaseContext& context, const std::vector<std::string>& notes) {
  context.notes.insert(context.notes.end(), notes.begin(), notes.end());
}

}  // namespace

std::vector<ScanPhase> scanPhases() {
  std::vector<ScanPhase> phases;
  // Past their caps these two keep what rule application would match.
  phases.push_back(phase(0.15, "processes", "processes", true, [](PhaseContext& c) {
    PhaseResult result;
    if (!collectProcesses(c.findings, c.stop, flaggedByRules(c.ruleSet, "process_name"), result)) {
      c.notes.push_back("processes");
    }
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.3, "recent_files", "recent files", true, [](PhaseContext& c) {
    PhaseResult result;
    if (!collectRecentFiles(c.findings, c.stop, flaggedByRules(c.ruleSet, "filename_term"), result)) {
      c.notes.push_back("recent files");
    }
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.35, "minecraft_files", "minecraft files", false, [](PhaseContext& c) {
    PhaseResult result;
    collectMinecraftFiles(c.ruleSet, c.findings, c.stop, result, c.shareEnd);
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.36, "java_processes", "java processes", false, [](PhaseContext& c) {
    bool cutShort = false;
    PhaseResult result;
    collectJavaProcesses(c.ruleSet, c.findings, c.stop, cutShort, result, c.shareEnd);
    if (cutShort) c.notes.push_back("java processes");
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.37, "execution_history", "execution history", false, [](PhaseContext& c) {
    ExecutionHistoryResult result;
    collectExecutionHistory(c.ruleSet, c.findings, c.stop, result, c.shareEnd);
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.38, "recycle_bin", "recycle bin", false, [](PhaseContext& c) {
    PhaseResult result;
    collectRecycleBin(c.ruleSet, c.findings, c.stop, result, c.shareEnd);
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.39, "temp_files", "temp files", false, [](PhaseContext& c) {
    PhaseResult result;
    collectTempFiles(c.ruleSet, c.findings, c.stop, result, c.shareEnd);
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.395, "usb_history", "usb history", false, [](PhaseContext& c) {
    PhaseResult result;
    collectUsbHistory(c.findings, c.stop, result, c.shareEnd);
    addNotes(c, result.notes);
  }));
  phases.push_back(phase(0.4, "system_files", "system files", false, [](PhaseContext& c) {
    rules::NameMatcher matcher(c.ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
    SystemFilesResult result;
    collectSystemFiles(matcher, c.findings, c.stop, result, c.shareEnd);
    addNotes(c, result.notes);
    if (result.matchesCapped) c.notes.push_back("system files matches capped");
  }));
  return phases;
}

namespace {

// Upload rank: rule matches by severity, then everything else.
int uploadRank(const Finding& f) {
  if (f.ruleId.empty()) return 4;
  if (f.severity == "high") return 0;
  if (f.severity == "medium") return 1;
  if (f.severity == "low") return 2;
  return 3;
}

}  // namespace

FindingOrder orderOf(const std::vector<Finding>& findings) {
  FindingOrder order;
  order.reserve(findings.size());
  for (const Finding& finding : findings) order.push_back(&finding);
  return order;
}

void putRuleMatchesFirst(FindingOrder& order) {
  std::stable_sort(order.begin(), order.end(),
                   [](const Finding* a, const Finding* b) { return uploadRank(*a) < uploadRank(*b); });
}

std::chrono::steady_clock::time_point phaseShareEnd(std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::time_point collectionEnd,
                                                    std::size_t phasesLeft) {
  return shareEnd(now, collectionEnd, phasesLeft);
}

ScanResult scanWith(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                    const std::vector<ScanPhase>& phases, std::chrono::steady_clock::duration budget,
                    std::chrono::steady_clock::duration reserve) {
  try {
    const auto start = std::chrono::steady_clock::now();
    // The completion keeps the same part of the reserve as 10 s is of 30 s.
    const auto completionPart = reserve / (uploadReserve / completionReserve);
    ScanRun run{client, session, callbacks, phases, start + budget, start + budget - reserve,
                start + budget - completionPart, start, {}, {}, false};
    return run.run();
  } catch (...) {
    // Rule application, the upload, the completion or a callback failed in
    // a way no result describes: the scan did not finish.
    return ScanResult::failed;
  }
}

ScanResult scanWithin(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                      std::chrono::steady_clock::duration budget) {
  try {
    const auto reserve = budget * uploadReserve.count() / std::chrono::seconds(scanBudget).count();
    return scanWith(client, session, callbacks, scanPhases(), budget, reserve);
  } catch (...) {
    return ScanResult::failed;  // the phase list could not be made
  }
}

ScanResult scan(http::Client& client, const Session& session, const ScanCallbacks& callbacks) {
  return scanWithin(client, session, callbacks, scanBudget);
}

}  // namespace net

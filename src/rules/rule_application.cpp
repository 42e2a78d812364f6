/*
 * Turns processes and recent-files findings whose match key hits a name rule into new rule
 * findings, and hashes each matched recent file for its evidence. Every overload ends in the
 * HashTime form. That form first runs all findings through one glob NameMatcher per rule type,
 * noting for each hashed file the run of result indices its findings occupy. Only then does it
 * read files, so matching never waits on disk. Each file's hash is bounded by its share of the
 * deadline and by the stop check, and is copied into every finding of its run.
 */
#include "rules/rule_application.h"

#include <cstddef>
#include <utility>

#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "rules/name_matching.h"

namespace rules {

FileHash heldFileHash(const std::wstring& path, const StopCheck& stop) {
  return sha256FileWithin(path, attributesUnknown, stop);
}

namespace {

// The rule types are compared by pointer in applyNameRules, which works because ruleTypeFor
// returns these very pointers.
const char* const processRuleType = "process_name";
const char* const fileRuleType = "filename_term";

// Process rules look at processes, file rules at recent files; no other pair.
const char* ruleTypeFor(const Finding& finding) {
  if (finding.module == "processes") return processRuleType;
  if (finding.module == "recent_files") return fileRuleType;
  return nullptr;
}

// Evidence is left default, so the caller decides whether the matched finding's evidence is
// carried over.
Finding ruleFinding(const char* type, const RuleHit& hit, const Finding& matched) {
  Finding finding;
  finding.severity = hit.severity;
  finding.module = type;
  finding.detail = matched.detail;
  finding.observedAt = matched.observedAt;
  finding.ruleId = hit.ruleId;
  finding.title = hit.title;
  return finding;
}

// The rule findings of one matched file: they share its one hash.
struct MatchedFile {
  // The file's findings follow here contiguously, because all hits of one finding are pushed
  // before the next finding is matched.
  std::size_t first = 0;  // in the result
  std::size_t count = 0;
  std::string path;
};

using Clock = std::chrono::steady_clock;

// Each file within its part of the time left, counting itself and the files
// after it.
FileHash hashWithin(const FileHasher& hashFile, const std::string& path, const HashTime& time,
                    std::size_t filesLeft) {
  // A stop that has already fired skips the read, but the findings still get evidence, marked
  // timeSpentSkipped.
  if (time.stop && time.stop()) return FileHash{std::string(), timeSpentSkipped};
  Clock::time_point fileEnd = Clock::time_point::max();
  if (time.end != Clock::time_point::max()) {
    const Clock::time_point now = Clock::now();
    // With 10 s left and 4 files to go, this one included, the file gets 2.5 s. Once the deadline
    // has passed, fileEnd is the deadline itself, so fileOver is true at once.
    fileEnd = now >= time.end ? time.end : now + (time.end - now) / static_cast<Clock::rep>(filesLeft);
  }
  const StopCheck fileOver = [&time, fileEnd] { return (time.stop && time.stop()) || Clock::now() >= fileEnd; };
  return hashFile(toWide(path), fileOver);
}

}  // namespace

std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const StopCheck& stop, std::vector<std::string>* cappedNotes) {
  HashTime time;
  time.stop = stop;
  return applyNameRules(ruleSet, findings, heldFileHash, time, cappedNotes);
}

std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile, const StopCheck& stop) {
  HashTime time;
  time.stop = stop;
  return applyNameRules(ruleSet, findings, hashFile, time);
}

std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile, const HashTime& time,
                                    std::vector<std::string>* cappedNotes) {
  // The matchers persist across all findings, so each rule's cap counts over the whole list, and
  // their `capped` flags feed the notes below.
  NameMatcher processRules(ruleSet, processRuleType, ruleHitCap, MatchMode::glob);
  NameMatcher fileRules(ruleSet, fileRuleType, ruleHitCap, MatchMode::glob);
  std::vector<Finding> result;
  std::vector<MatchedFile> files;
  std::vector<RuleHit> hits;
  for (const Finding& finding : findings) {
    if (finding.matchKey.empty()) continue;
    const char* type = ruleTypeFor(finding);
    if (type == nullptr) continue;
    // A pointer comparison is enough, since ruleTypeFor returns one of the two constants.
    NameMatcher& matcher = type == processRuleType ? processRules : fileRules;
    hits.clear();
    matcher.match(finding.matchKey, hits);
    if (hits.empty()) continue;
    // Only a recent file with a path gets hashed evidence; process findings and path-less file
    // findings keep default evidence.
    const bool hashed = type == fileRuleType && !finding.evidence.path.empty();
    // This is recorded before the hits are pushed. With 3 results already and 2 hits, first=3 and
    // count=2 cover result[3] and result[4].
    if (hashed) files.push_back(MatchedFile{result.size(), hits.size(), finding.evidence.path});
    for (const RuleHit& hit : hits) {
      result.push_back(ruleFinding(type, hit, finding));
      if (hashed) result.back().evidence = finding.evidence;
    }
  }
  if (cappedNotes != nullptr) {
    if (processRules.capped) cappedNotes->push_back(processesMatchesCapped);
    if (fileRules.capped) cappedNotes->push_back(recentFilesMatchesCapped);
  }

  // The files are read once the matches are made, with the memo of this
  // thread (the scan's), which reads a file reached by several names once.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const MatchedFile& file = files[i];
    // files.size() - i counts this file and those after it. The first of 4 files divides the
    // remaining time by 4; the last divides by 1 and so may use all of it.
    const FileHash hash = hashWithin(hashFile, file.path, time, files.size() - i);
    // Both come from this hash, so exactly one of them is filled.
    for (std::size_t k = file.first; k < file.first + file.count; ++k) {
      Evidence& evidence = result[k].evidence;
      evidence.sha256 = hash.hex;
      evidence.skipped = hash.skipped;
      evidence.present = true;
    }
  }
  return result;
}

// Walks the rules with globMatch instead of building NameMatchers, so it applies no cap and stops
// at the first matching rule of the finding's type.
bool nameRuleMatches(const RuleSet& ruleSet, const Finding& finding) {
  if (finding.matchKey.empty()) return false;
  const char* type = ruleTypeFor(finding);
  if (type == nullptr) return false;
  for (const Rule& rule : ruleSet.rules) {
    if (rule.type == type && globMatch(rule.pattern, finding.matchKey)) return true;
  }
  return false;
}

}  // namespace rules

#include "rules/rule_application.h"

#include <optional>

#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "rules/name_matching.h"

namespace rules {
namespace {

// Process rules look at processes, file rules at recent files; no other pair.
bool applies(const Rule& rule, const Finding& finding) {
  return (rule.type == "process_name" && finding.module == "processes") ||
         (rule.type == "filename_term" && finding.module == "recent_files");
}

Finding ruleFinding(const Rule& rule, const Finding& matched, const FileHasher& hashFile, const StopCheck& stop,
                    std::optional<FileHash>& fileHash) {
  Finding finding;
  finding.severity = rule.severity;
  finding.module = rule.type;
  finding.detail = matched.detail;
  finding.observedAt = matched.observedAt;
  finding.ruleId = rule.id;
  finding.title = rule.title;
  if (rule.type == "filename_term" && !matched.evidence.path.empty()) {
    finding.evidence = matched.evidence;
    // Every rule that names this file reports the one hash read for it.
    if (!fileHash) {
      fileHash = stop && stop() ? FileHash{std::string(), timeSpentSkipped} : hashFile(toWide(matched.evidence.path));
    }
    // Both come from this hash, so exactly one of them is filled.
    finding.evidence.sha256 = fileHash->hex;
    finding.evidence.skipped = fileHash->skipped;
    finding.evidence.present = true;
  }
  return finding;
}

}  // namespace

std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const StopCheck& stop) {
  return applyNameRules(ruleSet, findings, [](const std::wstring& path) { return sha256File(path); }, stop);
}

std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile, const StopCheck& stop) {
  std::vector<Finding> result;
  for (const Finding& finding : findings) {
    if (finding.matchKey.empty()) continue;
    std::optional<FileHash> fileHash;  // read at the first rule that needs it
    for (const Rule& rule : ruleSet.rules) {
      if (!applies(rule, finding) || !globMatch(rule.pattern, finding.matchKey)) continue;
      result.push_back(ruleFinding(rule, finding, hashFile, stop, fileHash));
    }
  }
  return result;
}

}  // namespace rules

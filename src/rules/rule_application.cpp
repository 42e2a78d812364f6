#include "rules/rule_application.h"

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

Finding ruleFinding(const Rule& rule, const Finding& matched) {
  Finding finding;
  finding.severity = rule.severity;
  finding.module = rule.type;
  finding.detail = matched.detail;
  finding.observedAt = matched.observedAt;
  finding.ruleId = rule.id;
  finding.title = rule.title;
  if (rule.type == "filename_term" && !matched.evidence.path.empty()) {
    finding.evidence = matched.evidence;
    const FileHash hash = sha256File(toWide(matched.evidence.path));
    // Both come from this hash, so exactly one of them is filled.
    finding.evidence.sha256 = hash.hex;
    finding.evidence.skipped = hash.skipped;
    finding.evidence.present = true;
  }
  return finding;
}

}  // namespace

std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings) {
  std::vector<Finding> result;
  for (const Finding& finding : findings) {
    if (finding.matchKey.empty()) continue;
    for (const Rule& rule : ruleSet.rules) {
      if (!applies(rule, finding) || !globMatch(rule.pattern, finding.matchKey)) continue;
      result.push_back(ruleFinding(rule, finding));
    }
  }
  return result;
}

}  // namespace rules

// Turns "process_name" and "filename_term" rules into rule findings for the
// processes and recent-files findings, once collection is over. No hit limit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/finding.h"
#include "rules/file_hash.h"
#include "rules/rule_set.h"

namespace rules {

// Returns only the new rule findings, ordered by matched finding, then by
// rule. A matched recent file with a path is hashed for its evidence, once
// however many rules match it.
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings);

// The same with the file hashing passed in (sha256File in the program).
using FileHasher = std::function<FileHash(const std::wstring& path)>;
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile);

}  // namespace rules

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

// True once the time for reading files is spent.
using StopCheck = std::function<bool()>;

// The `skipped` reason of a matched file that was not hashed because `stop`
// had turned true.
inline constexpr const char* timeSpentSkipped = "time_spent";

// Returns only the new rule findings, ordered by matched finding, then by
// rule. A matched recent file with a path is hashed for its evidence, once
// however many rules match it. `stop` (when set) is asked before each file is
// hashed: the player names the recent files, and as many as match rules
// could each cost a 64 MiB read, so once it is true no file is read and the
// findings are still made, their evidence saying timeSpentSkipped.
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const StopCheck& stop = StopCheck());

// The same with the file hashing passed in (sha256File in the program).
using FileHasher = std::function<FileHash(const std::wstring& path)>;
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile, const StopCheck& stop = StopCheck());

}  // namespace rules

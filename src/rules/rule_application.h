// Turns "process_name" and "filename_term" rules into rule findings for the
// processes and recent-files findings, once collection is over. Like every
// other matcher, each rule reports at most ruleHitCap (100) findings: the
// player names the recent files and the processes, and 9,000 names that each
// match 24 rules would otherwise make 216,000 findings and hundreds of MiB.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/finding.h"
#include "rules/file_hash.h"
#include "rules/rule_set.h"

namespace rules {

// True once the time for reading files is spent.
using StopCheck = std::function<bool()>;

// The `skipped` reason of a matched file that was not hashed because the
// time for it was spent (`stop` was true, or its own share of the time).
using ::timeSpentSkipped;

// The notes for the list of incomplete phases when a rule reached its cap.
inline constexpr const char* processesMatchesCapped = "processes matches capped";
inline constexpr const char* recentFilesMatchesCapped = "recent files matches capped";

// How rule application may spend its time on reading files: `stop` (when
// set) ends it; until `end`, each matched file may take an equal part of
// what is left, counting itself and the files after it. A file the player
// holds up (on a share that never answers, or locked) is opened on a worker
// and given up on at the end of its part (sha256FileWithin).
struct HashTime {
  StopCheck stop;
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max();
};

// Returns only the new rule findings, ordered by matched finding, then by
// rule, at most ruleHitCap per rule; `cappedNotes` (when set) gets the note
// of each phase one of whose rules reached the cap. A matched recent file
// with a path is hashed for its evidence, once however many rules match it;
// once its time is spent the findings are still made, their evidence saying
// timeSpentSkipped.
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const StopCheck& stop = StopCheck(),
                                    std::vector<std::string>* cappedNotes = nullptr);

// The same with the file hashing passed in: the hash of `path`, whose
// reading `stop` may give up (heldFileHash in the program).
using FileHasher = std::function<FileHash(const std::wstring& path, const StopCheck& stop)>;
FileHash heldFileHash(const std::wstring& path, const StopCheck& stop);
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile, const HashTime& time,
                                    std::vector<std::string>* cappedNotes = nullptr);
std::vector<Finding> applyNameRules(const RuleSet& ruleSet, const std::vector<Finding>& findings,
                                    const FileHasher& hashFile, const StopCheck& stop = StopCheck());

// True when some name rule matches the finding as applyNameRules pairs them,
// before any cap. Allocates nothing: the scan driver asks it after running
// out of memory, to keep what rule application will still report.
bool nameRuleMatches(const RuleSet& ruleSet, const Finding& finding);

}  // namespace rules

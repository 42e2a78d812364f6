// The collection phases of a scan. Each appends its findings to the list it
// is given; the scan driver calls them in a fixed order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collectors/entry_cap.h"
#include "collectors/finding_builders.h"
#include "collectors/source_shares.h"
#include "foundation/finding.h"
#include "foundation/memory_budget.h"
#include "rules/name_matching.h"
#include "rules/rule_set.h"

// Several times what a used computer shows (a busy one runs a few hundred
// processes and keeps some hundreds of shortcuts in Recent), so the caps
// only bite on a flood made to bury the upload; each entry may take some
// 5 KiB, and both lists are held to the end of the scan (memory_budget.h).
inline constexpr std::size_t processesCap = budget::processes;
inline constexpr std::size_t recentFilesCap = budget::recentFiles;

// Every running process, one information finding each, keyed by its
// executable name; `stop` is polled before each process. Past `cap` findings
// only the processes that `flagged` answers true for are kept (see
// entry_cap.h), and `result` gets "processes capped". False when the process
// list could not be taken or the stop cut it short.
bool collectProcesses(std::vector<Finding>& findings, const StopPredicate& stop, const NameFlagged& flagged,
                      PhaseResult& result, std::size_t cap = processesCap);
// Every file entry of the user's Recent folder, keyed by its name; `stop` is
// polled before each entry, and while the folder is being located or listed
// (on a thread of its own: it may be on a share that never answers). Past
// `cap` findings only the entries that `flagged` answers true for are kept
// (see entry_cap.h), and `result` gets "recent files capped". False when the
// folder could not be located or listed, or the stop cut the listing short.
bool collectRecentFiles(std::vector<Finding>& findings, const StopPredicate& stop, const NameFlagged& flagged,
                        PhaseResult& result, std::size_t cap = recentFilesCap);

// `shareEnd`: the end of the phase's share of the scan, which its sources'
// shares are cut from.
void collectMinecraftFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                           PhaseResult& result, SteadyTime shareEnd = noShareEnd);
// `cutShort` is set when the phase did not complete; never reset. `result`
// gets the notes of the lists that were capped.
// Its sources share its time until `shareEnd`: one stopped by its share
// sets `cutShort` too.
void collectJavaProcesses(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                          bool& cutShort, PhaseResult& result, SteadyTime shareEnd = noShareEnd);

struct ExecutionHistoryResult {
  std::vector<std::string> notes;
};
// These cut the time until `shareEnd`, the end of the phase's share, into
// shares of their sources (Prefetch, BAM, UserAssist; each fixed drive's
// recycle bin; each temporary folder; each USB source).
void collectExecutionHistory(const rules::RuleSet& ruleSet, std::vector<Finding>& findings,
                             const StopPredicate& stop, ExecutionHistoryResult& result,
                             SteadyTime shareEnd = noShareEnd);

void collectRecycleBin(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                       PhaseResult& result, SteadyTime shareEnd = noShareEnd);
void collectTempFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                      PhaseResult& result, SteadyTime shareEnd = noShareEnd);
void collectUsbHistory(std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result,
                       SteadyTime shareEnd = noShareEnd);

struct SystemFilesResult {
  // "system files <drive>" per drive cut short, "system files <drive>
  // folders capped" per drive whose folder map filled up
  std::vector<std::string> notes;
  bool matchesCapped = false;
};
void collectSystemFiles(rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                        SystemFilesResult& result, SteadyTime shareEnd = noShareEnd);

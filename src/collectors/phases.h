// The collection phases of a scan. Each appends its findings to the list it
// is given; the scan driver calls them in a fixed order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "foundation/finding.h"
#include "rules/name_matching.h"
#include "rules/rule_set.h"

// True once the scan's time budget is spent.
using StopPredicate = std::function<bool()>;

// Every running process, one information finding each, keyed by its
// executable name. False only when the process list could not be taken.
bool collectProcesses(std::vector<Finding>& findings);
// Every file entry of the user's Recent folder, keyed by its name. False when
// the folder could not be located or listed.
bool collectRecentFiles(std::vector<Finding>& findings);

void collectMinecraftFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                           PhaseResult& result);
// `cutShort` is set when the phase did not complete; never reset. `result`
// gets the notes of the lists that were capped.
void collectJavaProcesses(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                          bool& cutShort, PhaseResult& result);

struct ExecutionHistoryResult {
  std::vector<std::string> notes;
};
void collectExecutionHistory(const rules::RuleSet& ruleSet, std::vector<Finding>& findings,
                             const StopPredicate& stop, ExecutionHistoryResult& result);

void collectRecycleBin(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                       PhaseResult& result);
void collectTempFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                      PhaseResult& result);
void collectUsbHistory(std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result);

struct SystemFilesResult {
  std::vector<std::string> notes;  // "system files <drive>" per drive cut short
  bool matchesCapped = false;
};
void collectSystemFiles(rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                        SystemFilesResult& result);

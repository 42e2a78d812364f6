// The pieces of the temporary-files phase: the user's and the Windows
// temporary folders, walked for file names that rules match.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/phases.h"
#include "foundation/finding.h"
#include "rules/rule_set.h"

struct TempFolder {
  std::wstring path;  // empty when it is not set (or, for Windows\Temp, not located)
  std::string label;  // names the folder in notes and in a "not set" error
};

// %TEMP% from the environment, then the Temp folder of the system's Windows
// folder (still labelled "%SystemRoot%\Temp"), in that order.
std::vector<TempFolder> tempFolderTable();

// Walks each folder in order with one matcher, so the per-rule cap counts
// the hits of all folders together. Each folder is a source with its share
// of the phase's time until `shareEnd` (read on `now`, the steady clock when
// empty): a folder cut short by its share leaves the next its turn, and the
// stop predicate ends the phase at the folder where it turns true.
void scanTempFolders(const rules::RuleSet& ruleSet, const std::vector<TempFolder>& folders,
                     std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result,
                     SteadyTime shareEnd = noShareEnd, std::function<SteadyTime()> now = {});

// The pieces of the temporary-files phase: the user's and the Windows
// temporary folders, walked for file names that rules match.
#pragma once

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
// the hits of all folders together. Stops at the first folder the stop
// predicate ends.
void scanTempFolders(const rules::RuleSet& ruleSet, const std::vector<TempFolder>& folders,
                     std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result);

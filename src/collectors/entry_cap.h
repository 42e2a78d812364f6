// The cap on the plain per-entry findings of the processes and recent-files
// phases. Their findings are matched against the name rules only after the
// collection, so an entry past the cap that a rule would match is still kept,
// up to `cap` more: a flood of plain entries cannot hide a flagged one, and a
// flood of flagged ones cannot grow the list without end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rules/rule_set.h"

// True when a rule would match this entry name.
using NameFlagged = std::function<bool(const std::string&)>;

struct EntryCap {
  std::size_t cap = 0;
  std::size_t kept = 0;  // entries kept so far, flagged ones past the cap included
  bool capped = false;   // an entry was left out; never cleared
};

// Whether one more entry is kept: every entry while fewer than `cap` are
// kept, past it only one that `flagged` (when set) answers true for, while
// fewer than twice `cap` are kept.
bool keepEntry(EntryCap& list, const std::string& name, const NameFlagged& flagged);

// Asks the rules of `type` (compared byte for byte) whether they match a
// name, by the same whole-name wildcard test that rule application uses and
// without any hit limit. Empty when the set has no rule of that type.
NameFlagged flaggedByRules(const rules::RuleSet& ruleSet, const std::string& type);

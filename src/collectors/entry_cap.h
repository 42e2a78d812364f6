// The cap on the plain per-entry findings of the processes and recent-files
// phases. Their findings are matched against the name rules only after the
// collection, so past the cap an entry is still kept when rule application
// will report it: a flood of plain entries cannot hide a flagged one. Rule
// application reports at most ruleHitCap entries of each rule, so that is
// all the flagged room a flood of flagged names can take.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rules/rule_set.h"

// True when rule application will report this entry: a rule names it and
// has not yet reached its hit cap among the entries before it. Asked of
// every entry in listing order, so that it counts as rule application will.
using NameFlagged = std::function<bool(const std::string&)>;

struct EntryCap {
  std::size_t cap = 0;
  std::size_t kept = 0;  // entries kept so far, flagged ones past the cap included
  bool capped = false;   // an entry was left out; never cleared
};

// Whether one more entry is kept: every entry while fewer than `cap` are
// kept, past it only one that `flagged` (when set) answers true for.
// `flagged` is asked of every entry, kept or not.
bool keepEntry(EntryCap& list, const std::string& name, const NameFlagged& flagged);

// The rules of `type` (compared byte for byte), matched as rule application
// matches them: the same whole-name wildcard test and the same cap of
// ruleHitCap hits per rule. Empty when the set has no rule of that type.
NameFlagged flaggedByRules(const rules::RuleSet& ruleSet, const std::string& type);

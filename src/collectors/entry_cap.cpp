#include "collectors/entry_cap.h"

#include <limits>
#include <memory>
#include <vector>

#include "rules/name_matching.h"

bool keepEntry(EntryCap& list, const std::string& name, const NameFlagged& flagged) {
  // Past the cap a flagged entry has room of its own, bounded too: a flood
  // of names a rule matches must not grow the list without end.
  if (list.kept < list.cap || (list.kept < 2 * list.cap && flagged && flagged(name))) {
    ++list.kept;
    return true;
  }
  list.capped = true;
  return false;
}

NameFlagged flaggedByRules(const rules::RuleSet& ruleSet, const std::string& type) {
  // The matcher answers as globMatch does; its per-rule limit is lifted so
  // that the answer never changes with how many names matched before.
  auto matcher = std::make_shared<rules::NameMatcher>(ruleSet, type, std::numeric_limits<std::uint64_t>::max(),
                                                      rules::MatchMode::glob);
  if (matcher->entries.empty()) return NameFlagged();
  auto hits = std::make_shared<std::vector<rules::RuleHit>>();
  return [matcher, hits](const std::string& name) {
    hits->clear();
    matcher->match(name, *hits);
    return !hits->empty();
  };
}

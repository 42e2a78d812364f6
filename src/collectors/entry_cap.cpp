/*
 * Decides entry by entry whether a capped listing keeps it, and builds the rule predicate that can
 * keep a flagged entry past the cap.
 */
#include "collectors/entry_cap.h"

#include <memory>
#include <vector>

#include "rules/name_matching.h"

bool keepEntry(EntryCap& list, const std::string& name, const NameFlagged& flagged) {
  // Asked first, whatever the cap says: the counts must follow the listing.
  const bool reported = flagged && flagged(name);
  if (list.kept < list.cap || reported) {
    ++list.kept;
    return true;
  }
  list.capped = true;
  return false;
}

NameFlagged flaggedByRules(const rules::RuleSet& ruleSet, const std::string& type) {
  auto matcher = std::make_shared<rules::NameMatcher>(ruleSet, type, rules::ruleHitCap, rules::MatchMode::glob);
  if (matcher->entries.empty()) return NameFlagged();
  auto hits = std::make_shared<std::vector<rules::RuleHit>>();
  // Copies of the returned function share one matcher and one hit buffer; the buffer is cleared so
  // only this name's hits decide.
  return [matcher, hits](const std::string& name) {
    hits->clear();
    matcher->match(name, *hits);
    return !hits->empty();
  };
}

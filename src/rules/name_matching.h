// Name rules: whole-name wildcard and substring tests that fold ASCII case
// only, and a matcher that limits how many hits each rule records in one
// phase. The tests run in place: a name costs no allocation unless it hits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/rule_set.h"

// "*" is any run of bytes, "?" exactly one byte; the whole name must match.
bool globMatch(const std::string& pattern, const std::string& name);
// Note the order: the name first, the pattern second.
bool containsNoCase(const std::string& haystack, const std::string& needle);

namespace rules {

// Any value other than `substring` acts as `glob`.
enum class MatchMode : std::uint32_t { glob = 0, substring = 1 };

// Every phase limits each rule to this many hits.
inline constexpr std::uint64_t ruleHitCap = 100;

struct RuleHit {
  std::string ruleId;
  std::string title;
  std::string severity;
};

// The rules of one type for one phase, with their hit counters.
struct NameMatcher {
  struct Entry {
    std::string pattern;
    std::string ruleId;
    std::string title;
    std::string severity;
    std::uint64_t hits = 0;
  };

  std::vector<Entry> entries;
  std::uint64_t cap = 0;
  MatchMode mode = MatchMode::glob;
  bool capped = false;  // a hit was dropped at the cap; never cleared

  NameMatcher() = default;
  // Copies every rule whose type equals `type` byte for byte.
  NameMatcher(const RuleSet& ruleSet, const std::string& type, std::uint64_t cap, MatchMode mode);

  // Appends one hit per matching entry, in rule order, up to each entry's cap.
  void match(const std::string& name, std::vector<RuleHit>& hits);
};

}  // namespace rules

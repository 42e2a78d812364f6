// Name rules: whole-name wildcard and substring tests that fold ASCII case
// only, and a matcher that limits how many hits each rule records in one
// phase. The tests run in place: a name costs no allocation unless it hits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/memory_budget.h"
#include "rules/rule_set.h"

// "*" is any run of bytes, "?" exactly one byte; the whole name must match.
bool globMatch(const std::string& pattern, const std::string& name);
// Note the order: the name first, the pattern second.
bool containsNoCase(const std::string& haystack, const std::string& needle);

namespace rules {

// Any value other than `substring` acts as `glob`.
enum class MatchMode : std::uint32_t { glob = 0, substring = 1 };

// Every phase limits each rule to this many hits (see memory_budget.h).
inline constexpr std::uint64_t ruleHitCap = budget::ruleHits;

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
  // Copies every rule whose type equals `type` byte for byte and prepares
  // each pattern once for the mode (see `Prepared`).
  NameMatcher(const RuleSet& ruleSet, const std::string& type, std::uint64_t cap, MatchMode mode);

  // Appends one hit per matching entry, in rule order, up to each entry's cap.
  // Every entry is tested; the answers are those of globMatch and
  // containsNoCase.
  void match(const std::string& name, std::vector<RuleHit>& hits);

  // A pattern as the matcher reads it: lower-cased once, cut at its stars,
  // with what a name needs before the byte comparison is worth doing (a
  // length and the bytes it must contain). The system-files phase passes
  // every file of every drive through `match`, so the per-name work is a
  // pass over the name and a few comparisons per rule.
  struct Prepared {
    std::uint64_t requiredBytes = 0;  // byte classes (see name_matching.cpp) the name must contain
    std::size_t minSize = 0;          // pattern bytes that are not stars
    std::size_t maxSize = 0;          // minSize without a star, else no limit
    std::size_t firstSegment = 0;     // in `segments`: head, middle runs, tail
    std::size_t middleSegments = 0;
    bool star = false;  // without a star the one segment is the whole name
  };
  struct Segment {
    std::size_t offset = 0;  // into `foldedPatterns`
    std::size_t size = 0;
  };
  // Built by the constructor from the entries. Entries added or removed, or
  // `mode` changed, afterwards make `match` fall back to the plain tests; a
  // pattern edited in place is not seen.
  std::vector<Prepared> prepared;
  std::vector<Segment> segments;
  std::string foldedPatterns;
  bool preparedForSubstring = false;
  // The byte-class test of all rules at once: for each group of four byte
  // classes and each subset of them a name lacks, the rules (one bit each,
  // `ruleWords` words) that need one of those classes and so cannot match.
  std::vector<std::uint64_t> rulesNeedingClasses;
  std::size_t ruleWords = 0;
};

}  // namespace rules

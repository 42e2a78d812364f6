#include "rules/name_matching.h"

namespace {

// tolower of the C locale: only A-Z change, every other byte stays.
inline unsigned char foldAscii(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

}  // namespace

bool globMatch(const std::string& pattern, const std::string& name) {
  const std::size_t patternSize = pattern.size();
  const std::size_t nameSize = name.size();
  std::size_t p = 0;
  std::size_t n = 0;
  // Only the latest star is backtracked: bounded work, no memory.
  bool starSeen = false;
  std::size_t star = 0;
  std::size_t mark = 0;
  while (n < nameSize) {
    if (p < patternSize && pattern[p] == '*') {
      starSeen = true;
      star = p++;
      mark = n;
    } else if (p < patternSize && (pattern[p] == '?' || foldAscii(pattern[p]) == foldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (!starSeen) {
      return false;
    } else {
      n = ++mark;
      p = star + 1;
    }
  }
  while (p < patternSize && pattern[p] == '*') ++p;
  return p == patternSize;
}

bool containsNoCase(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t start = 0; start <= last; ++start) {
    std::size_t i = 0;
    while (i < needle.size() && foldAscii(haystack[start + i]) == foldAscii(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

namespace rules {

NameMatcher::NameMatcher(const RuleSet& ruleSet, const std::string& type, std::uint64_t cap, MatchMode mode)
    : cap(cap), mode(mode) {
  for (const Rule& rule : ruleSet.rules) {
    if (rule.type == type) entries.push_back(Entry{rule.pattern, rule.id, rule.title, rule.severity, 0});
  }
}

void NameMatcher::match(const std::string& name, std::vector<RuleHit>& hits) {
  const bool substring = mode == MatchMode::substring;
  for (Entry& entry : entries) {
    const bool matched = substring ? containsNoCase(name, entry.pattern) : globMatch(entry.pattern, name);
    if (!matched) continue;
    if (entry.hits < cap) {
      hits.push_back(RuleHit{entry.ruleId, entry.title, entry.severity});
      ++entry.hits;
    } else {
      capped = true;
    }
  }
}

}  // namespace rules

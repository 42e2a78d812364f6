#include "rules/name_matching.h"

#include <limits>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace {

// tolower of the C locale: only A-Z change, every other byte stays.
inline unsigned char foldAscii(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// Each folded byte belongs to one of 64 classes: the letters, the digits and
// the common name punctuation have a class of their own, the rest share a
// few. A name that lacks a class a pattern's literal bytes need cannot match
// it, which settles most rule tests before any byte is compared.
struct ByteClasses {
  std::uint64_t bit[256];
};

constexpr ByteClasses makeByteClasses() {
  ByteClasses classes{};
  for (int b = 0; b < 256; ++b) {
    const int folded = (b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b;
    int index = 0;
    if (folded >= 'a' && folded <= 'z') {
      index = folded - 'a';  // 0..25
    } else if (folded >= '0' && folded <= '9') {
      index = 26 + folded - '0';  // 26..35
    } else if (folded == '.') {
      index = 36;
    } else if (folded == '_') {
      index = 37;
    } else if (folded == '-') {
      index = 38;
    } else if (folded == ' ') {
      index = 39;
    } else if (folded < 0x80) {
      index = 40 + folded % 12;  // 40..51
    } else {
      index = 52 + folded % 12;  // 52..63: UTF-8 lead and continuation bytes
    }
    classes.bit[b] = std::uint64_t{1} << index;
  }
  return classes;
}

constexpr ByteClasses byteClasses = makeByteClasses();

inline std::uint64_t classesOf(const unsigned char* bytes, std::size_t size) {
  std::uint64_t classes = 0;
  for (std::size_t i = 0; i < size; ++i) classes |= byteClasses.bit[bytes[i]];
  return classes;
}

// `pattern` is already folded; with `Wild` a "?" stands for any byte.
template <bool Wild>
inline bool equalFolded(const unsigned char* pattern, const unsigned char* name, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char p = pattern[i];
    if (Wild && p == '?') continue;
    if (p != foldAscii(static_cast<char>(name[i]))) return false;
  }
  return true;
}

// The leftmost place in name[from, end) where `segment` matches, or `end`
// when it does not occur there. Work is at most (end - from) * size.
template <bool Wild>
inline std::size_t findFolded(const unsigned char* segment, std::size_t size, const unsigned char* name,
                              std::size_t from, std::size_t end) {
  if (size == 0) return from;
  if (end - from < size) return end;
  const std::size_t last = end - size;
  const unsigned char first = segment[0];
  if (Wild && first == '?') {
    for (std::size_t at = from; at <= last; ++at) {
      if (equalFolded<Wild>(segment + 1, name + at + 1, size - 1)) return at;
    }
    return end;
  }
  for (std::size_t at = from; at <= last; ++at) {
    if (foldAscii(static_cast<char>(name[at])) != first) continue;
    if (equalFolded<Wild>(segment + 1, name + at + 1, size - 1)) return at;
  }
  return end;
}

// A pattern of the form head*s1*s2*...*tail matches exactly when the head
// starts the name, the tail ends it without overlapping the head, and the
// middle runs occur in order in between. Taking the leftmost place for each
// run is never worse than a later one, so nothing is ever backtracked: the
// work is at most the name length times the longest run.
template <bool Wild>
bool matchPrepared(const rules::NameMatcher::Prepared& rule, const rules::NameMatcher::Segment* segments,
                   const unsigned char* folded, const unsigned char* name, std::size_t size) {
  const rules::NameMatcher::Segment& head = segments[0];
  if (!rule.star) return equalFolded<Wild>(folded + head.offset, name, size);
  const rules::NameMatcher::Segment& tail = segments[1 + rule.middleSegments];
  // minSize already guarantees head.size + tail.size <= size.
  if (!equalFolded<Wild>(folded + head.offset, name, head.size)) return false;
  const std::size_t end = size - tail.size;
  if (!equalFolded<Wild>(folded + tail.offset, name + end, tail.size)) return false;
  std::size_t at = head.size;
  for (std::size_t i = 1; i <= rule.middleSegments; ++i) {
    const rules::NameMatcher::Segment& run = segments[i];
    const std::size_t found = findFolded<Wild>(folded + run.offset, run.size, name, at, end);
    if (found == end && run.size != 0) return false;
    at = found + run.size;
  }
  return true;
}

void addSegment(rules::NameMatcher& matcher, const std::string& pattern, std::size_t from, std::size_t to) {
  rules::NameMatcher::Segment segment;
  segment.offset = matcher.foldedPatterns.size();
  segment.size = to - from;
  for (std::size_t i = from; i < to; ++i) matcher.foldedPatterns.push_back(static_cast<char>(foldAscii(pattern[i])));
  matcher.segments.push_back(segment);
}

rules::NameMatcher::Prepared prepareGlob(rules::NameMatcher& matcher, const std::string& pattern) {
  rules::NameMatcher::Prepared rule;
  rule.firstSegment = matcher.segments.size();
  for (const char c : pattern) {
    if (c == '*') {
      rule.star = true;
      continue;
    }
    ++rule.minSize;
    if (c != '?') rule.requiredBytes |= byteClasses.bit[static_cast<unsigned char>(c)];
  }
  rule.maxSize = rule.star ? std::numeric_limits<std::size_t>::max() : rule.minSize;
  if (!rule.star) {
    addSegment(matcher, pattern, 0, pattern.size());
    return rule;
  }
  const std::size_t firstStar = pattern.find('*');
  const std::size_t lastStar = pattern.rfind('*');
  addSegment(matcher, pattern, 0, firstStar);
  std::size_t at = firstStar;
  while (at < lastStar) {
    while (at < lastStar && pattern[at] == '*') ++at;
    if (at >= lastStar) break;
    const std::size_t next = pattern.find('*', at);
    addSegment(matcher, pattern, at, next);
    ++rule.middleSegments;
    at = next;
  }
  addSegment(matcher, pattern, lastStar + 1, pattern.size());
  return rule;
}

// A substring needle is one middle run between an empty head and tail; its
// "*" and "?" are plain bytes.
rules::NameMatcher::Prepared prepareNeedle(rules::NameMatcher& matcher, const std::string& needle) {
  rules::NameMatcher::Prepared rule;
  rule.firstSegment = matcher.segments.size();
  rule.star = true;
  rule.minSize = needle.size();
  rule.maxSize = std::numeric_limits<std::size_t>::max();
  rule.requiredBytes = classesOf(reinterpret_cast<const unsigned char*>(needle.data()), needle.size());
  rule.middleSegments = 1;
  addSegment(matcher, needle, 0, 0);
  addSegment(matcher, needle, 0, needle.size());
  addSegment(matcher, needle, 0, 0);
  return rule;
}

constexpr std::size_t classGroups = 16;  // 64 byte classes, four to a group

// Fills `rulesNeedingClasses`: [group][subset of the group's four classes]
// [word], the rules whose pattern needs at least one class of the subset.
void prepareClassTable(rules::NameMatcher& matcher) {
  const std::size_t words = (matcher.prepared.size() + 63) / 64;
  matcher.ruleWords = words;
  matcher.rulesNeedingClasses.assign(classGroups * 16 * words, 0);
  for (std::size_t rule = 0; rule < matcher.prepared.size(); ++rule) {
    const std::uint64_t required = matcher.prepared[rule].requiredBytes;
    for (std::size_t group = 0; group < classGroups; ++group) {
      const std::uint64_t needed = (required >> (4 * group)) & 15;
      for (std::uint64_t subset = 0; subset < 16; ++subset) {
        if ((subset & needed) == 0) continue;
        matcher.rulesNeedingClasses[(group * 16 + subset) * words + rule / 64] |= std::uint64_t{1} << (rule % 64);
      }
    }
  }
}

inline unsigned lowestBit(std::uint64_t bits) {
#if defined(_MSC_VER)
  unsigned long index = 0;
  _BitScanForward64(&index, bits);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctzll(bits));
#endif
}

// Every rule is decided for the name: those needing a byte class the name
// lacks all at once through the class table, the others one by one, in rule
// order, so the hits come in rule order.
template <bool Wild>
void matchAll(rules::NameMatcher& matcher, const std::string& name, std::vector<rules::RuleHit>& hits) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t size = name.size();
  const std::uint64_t absent = ~classesOf(bytes, size);
  std::size_t rows[classGroups];
  for (std::size_t group = 0; group < classGroups; ++group) {
    rows[group] = (group * 16 + ((absent >> (4 * group)) & 15)) * matcher.ruleWords;
  }
  const std::uint64_t* table = matcher.rulesNeedingClasses.data();
  const unsigned char* folded = reinterpret_cast<const unsigned char*>(matcher.foldedPatterns.data());
  const rules::NameMatcher::Segment* segments = matcher.segments.data();
  const std::size_t count = matcher.entries.size();
  for (std::size_t word = 0; word < matcher.ruleWords; ++word) {
    std::uint64_t excluded = 0;
    for (std::size_t group = 0; group < classGroups; ++group) excluded |= table[rows[group] + word];
    std::uint64_t candidates = ~excluded;
    const std::size_t rulesHere = count - word * 64;
    if (rulesHere < 64) candidates &= (std::uint64_t{1} << rulesHere) - 1;
    while (candidates != 0) {
      const std::size_t i = word * 64 + lowestBit(candidates);
      candidates &= candidates - 1;
      const rules::NameMatcher::Prepared& rule = matcher.prepared[i];
      if (size < rule.minSize || size > rule.maxSize) continue;
      if (!matchPrepared<Wild>(rule, segments + rule.firstSegment, folded, bytes, size)) continue;
      rules::NameMatcher::Entry& entry = matcher.entries[i];
      if (entry.hits < matcher.cap) {
        hits.push_back(rules::RuleHit{entry.ruleId, entry.title, entry.severity});
        ++entry.hits;
      } else {
        matcher.capped = true;
      }
    }
  }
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
    : cap(cap), mode(mode), preparedForSubstring(mode == MatchMode::substring) {
  for (const Rule& rule : ruleSet.rules) {
    if (rule.type != type) continue;
    entries.push_back(Entry{rule.pattern, rule.id, rule.title, rule.severity, 0});
    prepared.push_back(preparedForSubstring ? prepareNeedle(*this, rule.pattern) : prepareGlob(*this, rule.pattern));
  }
  prepareClassTable(*this);
}

void NameMatcher::match(const std::string& name, std::vector<RuleHit>& hits) {
  const bool substring = mode == MatchMode::substring;
  if (prepared.size() == entries.size() && substring == preparedForSubstring) {
    if (substring) {
      matchAll<false>(*this, name, hits);
    } else {
      matchAll<true>(*this, name, hits);
    }
    return;
  }
  // Entries changed after construction: the plain tests, same answers.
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

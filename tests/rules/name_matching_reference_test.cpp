// The matcher prepares its patterns once and skips rules a name cannot
// match; these tests hold it to a plain reference on a large table of
// generated names and patterns (fixed seed): same answers, same hits in the
// same order, same caps.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rules/name_matching.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-name wildcard match by a table over every pattern and name prefix.
bool referenceGlob(const std::string& pattern, const std::string& name) {
  const std::size_t columns = name.size() + 1;
  std::vector<char> table((pattern.size() + 1) * columns, 0);  // [p][n]: pattern[0,p) matches name[0,n)
  table[0] = 1;
  for (std::size_t p = 1; p <= pattern.size(); ++p) {
    const char c = pattern[p - 1];
    for (std::size_t n = 0; n <= name.size(); ++n) {
      bool match = false;
      if (c == '*') {
        match = table[(p - 1) * columns + n] || (n > 0 && table[p * columns + n - 1]);
      } else if (n > 0) {
        match = table[(p - 1) * columns + n - 1] && (c == '?' || lower(c) == lower(name[n - 1]));
      }
      table[p * columns + n] = match;
    }
  }
  return table[pattern.size() * columns + name.size()] != 0;
}

bool referenceContains(const std::string& haystack, const std::string& needle) {
  std::string h;
  std::string n;
  for (const char c : haystack) h += lower(c);
  for (const char c : needle) n += lower(c);
  return h.find(n) != std::string::npos;
}

std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return "'" + out + "'";
}

// Pieces that make names: letters of both cases, bytes next to the letter
// ranges, wildcard bytes in names, and multi-byte UTF-8 letters.
const std::vector<std::string> namePieces = {"a", "A", "b", "B", "c", "z", "Z", ".", "@", "[", "`", "{", "0",
                                             "*", "?", "\xC3\xA9", "\xC3\x89", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};

struct Generator {
  std::mt19937 random{20240611u};

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random() % n); }

  std::string name() {
    std::string text;
    const std::size_t pieces = below(8) == 0 ? below(120) : below(14);
    for (std::size_t i = 0; i < pieces; ++i) text += namePieces[below(namePieces.size())];
    return text;
  }

  // Half the patterns come from a name (case flipped, bytes turned into "?",
  // runs turned into stars), so that many of them match something.
  std::string globPattern(const std::string& from) {
    std::string pattern;
    if (below(2) == 0) {
      const std::size_t pieces = below(10);
      for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t kind = below(6);
        if (kind == 0) {
          pattern += std::string(1 + below(3), '*');
        } else if (kind == 1) {
          pattern += '?';
        } else {
          pattern += namePieces[below(namePieces.size())];
        }
      }
      return pattern;
    }
    for (std::size_t i = 0; i < from.size(); ++i) {
      const std::size_t kind = below(12);
      if (kind == 0) {
        pattern += '?';
      } else if (kind == 1) {
        pattern += std::string(1 + below(2), '*');
        i += below(4);  // the star stands for some bytes, or none
      } else if (kind == 2) {
        pattern += '*';
        pattern += from[i];
      } else if (kind == 3) {
        const char c = from[i];
        pattern += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      } else if (kind == 4 && below(4) == 0) {
        pattern += namePieces[below(namePieces.size())];  // a likely mismatch
      } else {
        pattern += from[i];
      }
    }
    if (below(5) == 0) pattern += '*';
    return pattern;
  }

  std::string needle(const std::string& from) {
    if (below(3) == 0 || from.empty()) {
      std::string text;
      const std::size_t pieces = below(4);
      for (std::size_t i = 0; i < pieces; ++i) text += namePieces[below(namePieces.size())];
      return text;
    }
    const std::size_t start = below(from.size());
    std::string text = from.substr(start, below(from.size() - start + 1));
    for (char& c : text) {
      if (below(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  }
};

struct ReferenceMatcher {
  std::vector<std::string> patterns;
  std::vector<std::uint64_t> hits;
  std::uint64_t cap;
  bool substring;
  bool capped = false;

  std::vector<std::string> match(const std::string& name) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const bool matched = substring ? referenceContains(name, patterns[i]) : referenceGlob(patterns[i], name);
      if (!matched) continue;
      if (hits[i] < cap) {
        ids.push_back("r" + std::to_string(i));
        ++hits[i];
      } else {
        capped = true;
      }
    }
    return ids;
  }
};

TEST(NameMatchingReference, TestsAgreeWithTheReference) {
  Generator generate;
  int failures = 0;
  int globMatches = 0;
  int containsMatches = 0;
  for (int round = 0; round < 60000 && failures < 10; ++round) {
    const std::string name = generate.name();
    const std::string pattern = generate.globPattern(round % 3 == 0 ? generate.name() : name);
    const std::string needle = generate.needle(name);
    const bool glob = referenceGlob(pattern, name);
    const bool contains = referenceContains(name, needle);
    globMatches += glob;
    containsMatches += contains;

    // The free functions and a one-rule matcher of each mode.
    rules::RuleSet set;
    set.rules.push_back(rules::Rule{"g", "glob", "s", "t", pattern});
    set.rules.push_back(rules::Rule{"c", "contains", "s", "t", needle});
    rules::NameMatcher globs(set, "glob", 1, rules::MatchMode::glob);
    rules::NameMatcher needles(set, "contains", 1, rules::MatchMode::substring);
    std::vector<rules::RuleHit> globHits;
    std::vector<rules::RuleHit> containsHits;
    globs.match(name, globHits);
    needles.match(name, containsHits);
    const bool agree = globMatch(pattern, name) == glob && containsNoCase(name, needle) == contains &&
                       globHits.size() == (glob ? 1u : 0u) && containsHits.size() == (contains ? 1u : 0u);
    if (!agree) {
      ++failures;
      ADD_FAILURE() << "name " << shown(name) << " pattern " << shown(pattern) << " (reference " << glob
                    << ") needle " << shown(needle) << " (reference " << contains << ")";
    }
  }
  // The table is only worth something if it holds matches and misses.
  EXPECT_GT(globMatches, 10000);
  EXPECT_LT(globMatches, 50000);
  EXPECT_GT(containsMatches, 10000);
  EXPECT_LT(containsMatches, 50000);
}

TEST(NameMatchingReference, MatchersRecordTheSameHitsAndCaps) {
  Generator generate;
  int failures = 0;
  std::uint64_t hitCount = 0;
  int cappedMatchers = 0;
  for (int round = 0; round < 1000 && failures < 10; ++round) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(generate.name());
    const bool substring = round % 2 == 1;
    const std::uint64_t cap = generate.below(4);

    rules::RuleSet set;
    ReferenceMatcher reference{{}, {}, cap, substring};
    // Now and then more rules than one 64-bit word of the shared prefilter holds.
    const std::size_t ruleCount = round % 10 == 0 ? 60 + generate.below(140) : generate.below(16);
    for (std::size_t i = 0; i < ruleCount; ++i) {
      const std::string& from = names[generate.below(names.size())];
      const std::string pattern = substring ? generate.needle(from) : generate.globPattern(from);
      // Rules of another type sit between them and are left out.
      if (generate.below(4) == 0) set.rules.push_back(rules::Rule{"other", "exe_name", "s", "t", "*"});
      set.rules.push_back(rules::Rule{"r" + std::to_string(i), "filename_term", "s", "t", pattern});
      reference.patterns.push_back(pattern);
      reference.hits.push_back(0);
    }
    // Any mode other than substring is a glob.
    const rules::MatchMode mode =
        substring ? rules::MatchMode::substring : (round % 4 == 0 ? static_cast<rules::MatchMode>(5) : rules::MatchMode::glob);
    rules::NameMatcher matcher(set, "filename_term", cap, mode);

    std::vector<rules::RuleHit> hits;
    for (int pass = 0; pass < 3; ++pass) {  // again, so that caps are reached
      for (const std::string& name : names) {
        hits.clear();
        matcher.match(name, hits);
        const std::vector<std::string> expected = reference.match(name);
        std::vector<std::string> got;
        for (const rules::RuleHit& hit : hits) got.push_back(hit.ruleId);
        hitCount += got.size();
        if (got != expected || matcher.capped != reference.capped) {
          ++failures;
          ADD_FAILURE() << "round " << round << " name " << shown(name) << ": " << got.size() << " hits, reference "
                        << expected.size() << "; capped " << matcher.capped << ", reference " << reference.capped;
        }
      }
    }
    for (std::size_t i = 0; i < matcher.entries.size(); ++i) EXPECT_EQ(matcher.entries[i].hits, reference.hits[i]);
    cappedMatchers += matcher.capped;
  }
  EXPECT_GT(hitCount, 5000u);
  EXPECT_GT(cappedMatchers, 100);
  EXPECT_LT(cappedMatchers, 950);
}

}  // namespace

/*
 * Tests the rule name matcher: globMatch (whole-name wildcards, ASCII case folded, bytes otherwise
 * exact), containsNoCase, and NameMatcher, which keeps the rules of one exact type from a RuleSet
 * and appends their hits to the caller's vector in rule order. Each rule has its own hit cap, and
 * capped is set once any match is dropped. setOf and rule build small rule sets, and the last test
 * uses allocation_counter to show that matching allocates nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "allocation_counter.h"
#include "rules/name_matching.h"

namespace {

rules::RuleSet setOf(std::vector<rules::Rule> list) {
  rules::RuleSet set;
  set.rules = std::move(list);
  return set;
}

// Severity and title derive from the id ("sev-a", "title-a"), so a test can see that each hit
// carries its own rule's fields.
rules::Rule rule(const std::string& id, const std::string& type, const std::string& pattern) {
  return rules::Rule{id, type, "sev-" + id, "title-" + id, pattern};
}

TEST(GlobMatch, MatchesWholeNamesWithStarsAndQuestionMarks) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*.exe", "Cheat.EXE", true},
      {"*.exe", "cheat.exe.txt", false},
      {".exe", ".EXE", true},
      {".exe", ".exe.bak", false},
      {"ABC", "abc", true},
      {"abc**", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcd", false},
      {"a*b*c", "abcbc", true},
      {"*ab*ab", "xabyab", true},
      {"*aab", "aaaab", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"*", "", true},
      {"***", "anything at all", true},
      {"?", "x", true},
      {"?", "", false},
      {"?", "xy", false},
      {"?", "\xC3\xA9", false},  // one letter, two bytes
      {"??", "\xC3\xA9", true},
      {"\xC3\xA9", "\xC3\x89", false},  // non-ASCII letters keep their case
      {"a*", "a*b", true},
      {"a?c", "a*c", true},
      {"[ab]", "a", false},  // no character classes
      {"vape?.jar", "VAPE2.JAR", true},
      {"@", "`", false},  // bytes next to the letter ranges do not fold
      {"[", "{", false},
  };
  for (const auto& [pattern, name, expected] : cases) {
    EXPECT_EQ(globMatch(pattern, name), expected) << "pattern '" << pattern << "' name '" << name << "'";
  }
}

TEST(GlobMatch, StaysFastOnPathologicalPatterns) {
  const std::string name(20000, 'a');
  // Eight stars over 20,000 'a's with a final 'b' the name lacks: every split fails, so this
  // returns quickly only if the matcher does not retry them all.
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(globMatch("*a*a*a*a*a*a*a*a*", name));
}

// A name may be as long as a path gets (32,767 characters) and rules may hold
// many stars. Each case below needs billions of steps or more from a matcher
// that backtracks more than the latest star or tries every split, and a few
// million from one bounded by the name length times the longest star-free run.
TEST(GlobMatch, StaysLinearOnHostileNamesAndPatterns) {
  // 'c', then 32,765 'a's, then 'b' makes 32,767 bytes; the only 'c' comes before every 'a'.
  const std::string name = "c" + std::string(32765, 'a') + "b";
  std::string manyStars = "*";
  for (int i = 0; i < 200; ++i) manyStars += "a*";
  // A 'c' would have to follow at least 300 'a's, and none does, so only the tail fails.
  const std::string lateMiss = manyStars + std::string(100, 'a') + "c*";  // the last run never occurs
  const std::string lateHit = manyStars + std::string(100, 'a') + "b";
  // Ten "a?" pieces fit easily, but the name ends in 'b', not 'c'.
  const std::string alternating = "*a?*a?*a?*a?*a?*a?*a?*a?*a?*a?*c";  // ends in a byte the name lacks at its end

  EXPECT_FALSE(globMatch(lateMiss, name));
  EXPECT_TRUE(globMatch(lateHit, name));
  EXPECT_FALSE(globMatch(alternating, name));

  rules::RuleSet set;
  // Five patterns, twenty copies each, give 100 rules of type "t" so that any slowness is
  // multiplied.
  for (const std::string& pattern : {lateMiss, lateHit, alternating, manyStars, std::string("c*a*a*b")}) {
    for (int copy = 0; copy < 20; ++copy) set.rules.push_back(rules::Rule{"r", "t", "s", "t", pattern});
  }
  rules::NameMatcher matcher(set, "t", 1000, rules::MatchMode::glob);
  std::vector<rules::RuleHit> hits;
  // Each matching rule gets five hits, far below the cap of 1000, so none are dropped.
  for (int round = 0; round < 5; ++round) matcher.match(name, hits);
  EXPECT_EQ(hits.size(), 5u * 60u);  // lateHit, manyStars and the short one, twenty copies each

  // The 500-'a' needle needs a 'c' after them and never matches, so each round adds only the "aab"
  // hit found at the name's end.
  rules::NameMatcher needles(setOf({rule("n", "t", std::string(500, 'a') + "c"), rule("m", "t", "aab")}), "t", 1000,
                             rules::MatchMode::substring);
  hits.clear();
  for (int round = 0; round < 5; ++round) needles.match(name, hits);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].ruleId, "m");
}

TEST(ContainsNoCase, FindsNeedleIgnoringAsciiCase) {
  // An empty needle is found in any haystack, the empty one too. Non-ASCII bytes must be equal, so
  // "É" and "é" differ while ASCII letters next to them still fold.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"C:\\Users\\Me\\AppData\\Local\\Temp\\x.exe", "\\appdata\\local\\temp\\", true},
      {"C:\\Users\\Me\\Downloads\\x.exe", "\\temp\\", false},
      {"", "", true},
      {"anything", "", true},
      {"ab", "abc", false},
      {"abc", "abc", true},
      {"xxABC", "abc", true},
      {"aab", "ab", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", false},
      {"caf\xC3\xA9 menu", "CAF\xC3\xA9", true},
  };
  for (const auto& [haystack, needle, expected] : cases) {
    EXPECT_EQ(containsNoCase(haystack, needle), expected) << "'" << needle << "' in '" << haystack << "'";
  }
}

TEST(NameMatcher, RecordsEveryMatchingRuleInOrder) {
  // Types are compared exactly: "exe_name", "Filename_term" and "filename_term " (trailing space)
  // are left out, which leaves a, b and c as the only entries.
  rules::NameMatcher matcher(setOf({rule("a", "filename_term", "*.jar"), rule("skip", "exe_name", "*"),
                                    rule("b", "filename_term", "vape*"), rule("c", "filename_term", "*"),
                                    rule("d", "Filename_term", "*"), rule("e", "filename_term ", "*")}),
                             "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  ASSERT_EQ(matcher.entries.size(), 3u);
  // The cap is rules::ruleHitCap, 100 here.
  EXPECT_EQ(matcher.cap, 100u);

  std::vector<rules::RuleHit> hits;
  // "Vape.JAR" matches a, b and c, and hits come in rule order.
  matcher.match("Vape.JAR", hits);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].ruleId, "a");
  EXPECT_EQ(hits[0].title, "title-a");
  EXPECT_EQ(hits[0].severity, "sev-a");
  EXPECT_EQ(hits[1].ruleId, "b");
  EXPECT_EQ(hits[2].ruleId, "c");

  matcher.match("notes.txt", hits);  // appends to what the caller had
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[3].ruleId, "c");
  // The counts are per entry: a matched once, while c (entry 2) matched both names.
  EXPECT_EQ(matcher.entries[0].hits, 1u);
  EXPECT_EQ(matcher.entries[2].hits, 2u);
  EXPECT_FALSE(matcher.capped);
}

TEST(NameMatcher, CapsEachRuleSeparately) {
  rules::NameMatcher matcher(setOf({rule("jar", "filename_term", "*.jar"), rule("exe", "filename_term", "*.exe")}),
                             "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  std::vector<rules::RuleHit> hits;
  // Only "jar" matches x.jar, so 100 calls fill its cap exactly, and capped stays false until a
  // hit is dropped.
  for (int i = 0; i < 100; ++i) matcher.match("x.jar", hits);
  EXPECT_EQ(hits.size(), 100u);
  EXPECT_FALSE(matcher.capped);

  matcher.match("x.jar", hits);  // the 101st match is dropped
  EXPECT_EQ(hits.size(), 100u);
  EXPECT_TRUE(matcher.capped);

  // "exe" has its own count: 100 of these 150 hits are kept and 50 dropped, and capped stays set
  // from before.
  for (int i = 0; i < 150; ++i) matcher.match("x.exe", hits);
  EXPECT_EQ(hits.size(), 200u);
  EXPECT_EQ(hits.back().ruleId, "exe");
  EXPECT_EQ(matcher.entries[0].hits, 100u);
  EXPECT_EQ(matcher.entries[1].hits, 100u);
  EXPECT_TRUE(matcher.capped);

  // With a cap of zero, the first match is dropped and capped is set.
  rules::NameMatcher zero(setOf({rule("a", "t", "*")}), "t", 0, rules::MatchMode::glob);
  zero.match("x", hits);
  EXPECT_EQ(hits.size(), 200u);
  EXPECT_TRUE(zero.capped);
}

TEST(NameMatcher, EmptyPatternsAndModes) {
  std::vector<rules::RuleHit> hits;
  // An empty glob matches only the empty name.
  rules::NameMatcher globs(setOf({rule("term", "filename_term", "")}), "filename_term", 100, rules::MatchMode::glob);
  globs.match("x.exe", hits);
  EXPECT_TRUE(hits.empty());

  // An empty substring pattern takes every path until its cap.
  rules::NameMatcher paths(setOf({rule("path", "path_pattern", "")}), "path_pattern", 100, rules::MatchMode::substring);
  // 150 distinct paths, all matched by the empty needle; only the first 100 are recorded.
  for (int i = 0; i < 150; ++i) paths.match("C:\\p" + std::to_string(i), hits);
  EXPECT_EQ(hits.size(), 100u);
  EXPECT_TRUE(paths.capped);

  hits.clear();
  rules::NameMatcher substring(setOf({rule("p", "path_pattern", "\\temp\\")}), "path_pattern", 100,
                               rules::MatchMode::substring);
  // The needle "\temp\" is found in the path's "\TEMP\".
  substring.match("C:\\Users\\Me\\AppData\\Local\\TEMP\\a.exe", hits);
  EXPECT_EQ(hits.size(), 1u);

  // Any mode other than substring is a whole-name match.
  rules::NameMatcher odd(setOf({rule("p", "path_pattern", "\\temp\\")}), "path_pattern", 100,
                         static_cast<rules::MatchMode>(7));
  // Taken as a whole-name glob, the long path misses and "\TEMP\" matches by case folding, which
  // adds one hit.
  odd.match("C:\\Users\\Me\\AppData\\Local\\TEMP\\a.exe", hits);
  odd.match("\\TEMP\\", hits);
  EXPECT_EQ(hits.size(), 2u);

  // With no rule of the asked type, no call adds a hit or sets capped.
  rules::NameMatcher none(setOf({rule("a", "exe_name", "*")}), "filename_term", 100, rules::MatchMode::glob);
  for (int i = 0; i < 200; ++i) none.match("x", hits);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_FALSE(none.capped);
}

TEST(NameMatcher, OutlivesItsRuleSet) {
  std::vector<rules::RuleHit> hits;
  // The rule set is destroyed when the lambda returns, so the matcher must hold its own pattern
  // and title, as the title check shows.
  rules::NameMatcher matcher = [] {
    const rules::RuleSet set = setOf({rule("a", "exe_name", "cheat.exe")});
    return rules::NameMatcher(set, "exe_name", 100, rules::MatchMode::glob);
  }();
  matcher.match("CHEAT.EXE", hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "title-a");
}

TEST(NameMatcher, EntriesChangedAfterConstructionStillMatch) {
  rules::NameMatcher matcher(setOf({rule("a", "t", "*.jar")}), "t", rules::ruleHitCap, rules::MatchMode::glob);
  // An entry appended by hand, not prepared by the constructor, must still be matched after rule
  // a.
  matcher.entries.push_back(rules::NameMatcher::Entry{"vape.jar", "b", "title-b", "sev-b", 0});
  std::vector<rules::RuleHit> hits;
  matcher.match("Vape.jar", hits);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].ruleId, "b");

  // After the mode changes, match reads each pattern as a substring needle. "*.jar" then needs a
  // literal star, and only "vape.jar" is found.
  matcher.mode = rules::MatchMode::substring;  // "*.jar" is now a literal needle
  hits.clear();
  matcher.match("Vape.jar", hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ruleId, "b");
}

TEST(NameMatcher, AllocatesOnlyToRecordHits) {
  // None of these rules matches any name below ("vape12.jar" has two bytes where "?" takes one),
  // so no hit is recorded and no allocation is needed for one.
  rules::NameMatcher globs(setOf({rule("a", "t", "*cheat*.exe"), rule("b", "t", "vape?.jar"), rule("c", "t", "*.dll")}),
                           "t", rules::ruleHitCap, rules::MatchMode::glob);
  rules::NameMatcher paths(setOf({rule("p", "t", "\\appdata\\roaming\\")}), "t", rules::ruleHitCap,
                           rules::MatchMode::substring);
  const std::vector<std::string> names = {"notepad.exe", "C:\\Windows\\System32\\drivers\\etc\\hosts",
                                          std::string(4000, 'x'), "vape12.jar", ""};
  std::vector<rules::RuleHit> hits;
  // The reserve comes before counting starts, so the vector's own buffer is never counted.
  hits.reserve(16);

  const std::uint64_t start = allocation_counter::count();
  // 100 bytes is too long for a string to hold inline, so this must reach operator new; this
  // checks that the counter works.
  const std::string longText(100, 'x');  // the counter sees allocations at all
  ASSERT_GT(allocation_counter::count(), start);

  const std::uint64_t before = allocation_counter::count();
  for (int round = 0; round < 1000; ++round) {
    for (const std::string& name : names) {
      globs.match(name, hits);
      paths.match(name, hits);
      (void)globMatch("*a*b*c", name);
      (void)containsNoCase(name, "SYSTEM32");
    }
  }
  // 5,000 calls of each matcher and free function together add no allocation.
  EXPECT_EQ(allocation_counter::count() - before, 0u);
  EXPECT_TRUE(hits.empty());
}

}  // namespace

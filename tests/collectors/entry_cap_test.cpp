#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/entry_cap.h"
#include "rules/name_matching.h"
#include "rules/rule_set.h"

namespace {

rules::Rule rule(const std::string& id, const std::string& type, const std::string& pattern) {
  return rules::Rule{id, type, "high", "title " + id, pattern};
}

TEST(KeepEntry, KeepsUpToTheCapThenOnlyFlaggedNames) {
  const NameFlagged cheats = [](const std::string& name) { return name.rfind("cheat", 0) == 0; };
  struct Case {
    const char* name;
    std::size_t cap;
    NameFlagged flagged;
    std::vector<std::string> names;
    std::vector<bool> kept;
    bool capped;
  };
  const Case cases[] = {
      {"under the cap", 3, cheats, {"a", "b"}, {true, true}, false},
      {"exactly the cap", 2, cheats, {"a", "b"}, {true, true}, false},
      {"past the cap", 2, cheats, {"a", "b", "c", "d"}, {true, true, false, false}, true},
      {"flagged past the cap", 2, cheats, {"a", "b", "cheat.exe", "c", "cheat2"}, {true, true, true, false, true}, true},
      // A flagged name kept past the cap does not open room for a plain one.
      {"flagged fills no slot", 1, cheats, {"cheat", "a", "cheat", "b"}, {true, false, true, false}, true},
      {"zero cap keeps only flagged names", 0, cheats, {"a", "cheat"}, {false, true}, true},
      {"no flagged test", 1, nullptr, {"a", "cheat"}, {true, false}, true},
      {"only flagged past the cap is not capped", 1, cheats, {"a", "cheat"}, {true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryCap list{c.cap};
    std::vector<bool> kept;
    for (const std::string& name : c.names) kept.push_back(keepEntry(list, name, c.flagged));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(list.capped, c.capped);
  }
}

// Past the cap a flood of names one rule names keeps only what rule
// application will report of it (100 hits); a name another rule names,
// planted after the flood, is still kept.
TEST(KeepEntry, AFloodOfFlaggedNamesCannotHideAnotherRulesMatch) {
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("decoy", "filename_term", "decoy*"), rule("cheat", "filename_term", "vape*")};
  const NameFlagged flagged = flaggedByRules(ruleSet, "filename_term");
  EntryCap list{100};
  std::size_t kept = 0;
  for (int i = 0; i < 100; ++i) kept += keepEntry(list, "plain" + std::to_string(i) + ".lnk", flagged);
  for (int i = 0; i < 100000; ++i) kept += keepEntry(list, "decoy" + std::to_string(i) + ".lnk", flagged);
  EXPECT_EQ(kept, 200u);
  EXPECT_TRUE(list.capped);
  EXPECT_TRUE(keepEntry(list, "vape.lnk", flagged));
  EXPECT_EQ(list.kept, 201u);

  // Entries before the cap count towards a rule's hits too, as they do in
  // rule application: the rule has room for 100 in all.
  EntryCap early{3};
  const NameFlagged counted = flaggedByRules(ruleSet, "filename_term");
  std::size_t decoysKept = 0;
  for (int i = 0; i < 300; ++i) decoysKept += keepEntry(early, "decoy" + std::to_string(i), counted);
  EXPECT_EQ(decoysKept, 100u);
}

TEST(FlaggedByRules, AnswersAsRuleApplicationReportsWithItsCap) {
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("p1", "process_name", "cheat*.exe"), rule("f1", "filename_term", "*.jar"),
                   rule("p2", "process_name", "inject?r.exe"), rule("x1", "Process_Name", "*")};
  const char* const names[] = {"cheat.exe", "CHEAT-client.EXE", "injector.exe", "injectoor.exe", "client.jar",
                               "notcheat.exe", "", "cheat.exe.lnk"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const NameFlagged processes = flaggedByRules(ruleSet, "process_name");
    ASSERT_TRUE(static_cast<bool>(processes));
    const bool ruleMatches = globMatch("cheat*.exe", name) || globMatch("inject?r.exe", name);
    EXPECT_EQ(processes(name), ruleMatches);
  }
  // A rule reports 100 names: past them a name only it matches is no longer
  // flagged, one another rule matches still is.
  const NameFlagged processes = flaggedByRules(ruleSet, "process_name");
  for (std::uint64_t i = 0; i < rules::ruleHitCap; ++i) ASSERT_TRUE(processes("cheat.exe")) << i;
  EXPECT_FALSE(processes("cheat.exe"));
  EXPECT_TRUE(processes("injector.exe"));

  const NameFlagged files = flaggedByRules(ruleSet, "filename_term");
  ASSERT_TRUE(static_cast<bool>(files));
  EXPECT_TRUE(files("Client.JAR"));
  EXPECT_FALSE(files("cheat.exe"));

  // No rule of the type: nothing is flagged, and the cap decides alone.
  EXPECT_FALSE(static_cast<bool>(flaggedByRules(ruleSet, "jvm_arg")));
  EXPECT_FALSE(static_cast<bool>(flaggedByRules(rules::RuleSet(), "process_name")));
}

}  // namespace

#include <gtest/gtest.h>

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
      {"zero cap keeps nothing", 0, cheats, {"a", "cheat"}, {false, false}, true},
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

TEST(KeepEntry, AFloodOfFlaggedNamesStopsAtTwiceTheCap) {
  const NameFlagged everything = [](const std::string&) { return true; };
  EntryCap list{100};
  std::size_t kept = 0;
  for (int i = 0; i < 100000; ++i) kept += keepEntry(list, "cheat" + std::to_string(i) + ".exe", everything);
  EXPECT_EQ(kept, 200u);
  EXPECT_EQ(list.kept, 200u);
  EXPECT_TRUE(list.capped);

  // Plain entries fill the cap first; the flagged room past it stays.
  EntryCap mixed{2};
  const NameFlagged cheats = [](const std::string& name) { return name.rfind("cheat", 0) == 0; };
  std::vector<bool> got;
  for (const char* name : {"a", "b", "c", "cheat1", "d", "cheat2", "cheat3"}) got.push_back(keepEntry(mixed, name, cheats));
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, false, true, false}));
}

TEST(FlaggedByRules, AnswersAsRuleApplicationMatchesWithoutLimit) {
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("p1", "process_name", "cheat*.exe"), rule("f1", "filename_term", "*.jar"),
                   rule("p2", "process_name", "inject?r.exe"), rule("x1", "Process_Name", "*")};
  const NameFlagged processes = flaggedByRules(ruleSet, "process_name");
  ASSERT_TRUE(static_cast<bool>(processes));
  const char* const names[] = {"cheat.exe", "CHEAT-client.EXE", "injector.exe", "injectoor.exe", "client.jar",
                               "notcheat.exe", "", "cheat.exe.lnk"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const bool ruleMatches = globMatch("cheat*.exe", name) || globMatch("inject?r.exe", name);
    EXPECT_EQ(processes(name), ruleMatches);
  }
  // Far past the per-rule hit cap of the other phases the answer holds.
  for (std::uint64_t i = 0; i < rules::ruleHitCap * 3; ++i) ASSERT_TRUE(processes("cheat.exe")) << i;

  const NameFlagged files = flaggedByRules(ruleSet, "filename_term");
  ASSERT_TRUE(static_cast<bool>(files));
  EXPECT_TRUE(files("Client.JAR"));
  EXPECT_FALSE(files("cheat.exe"));

  // No rule of the type: nothing is flagged, and the cap decides alone.
  EXPECT_FALSE(static_cast<bool>(flaggedByRules(ruleSet, "jvm_arg")));
  EXPECT_FALSE(static_cast<bool>(flaggedByRules(rules::RuleSet(), "process_name")));
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/text_utils.h"
#include "foundation/worker_lane.h"
#include "support/blocked_workers.h"
#include "support/held_paths.h"
#include "rules/file_hash.h"
#include "rules/rule_application.h"
#include "support/temp_files.h"

namespace {

Finding collected(const std::string& module, const std::string& matchKey, const std::string& detail) {
  Finding f;
  f.severity = "clean";
  f.module = module;
  f.detail = detail;
  f.observedAt = "2025-01-02T03:04:05.678Z";
  f.matchKey = matchKey;
  return f;
}

rules::Rule rule(const std::string& id, const std::string& type, const std::string& pattern) {
  return rules::Rule{id, type, "high", "Title " + id, pattern};
}

TEST(ApplyNameRules, PairsProcessRulesWithProcessesAndFileRulesWithRecentFiles) {
  rules::RuleSet set;
  set.rules = {rule("proc", "process_name", "cheat*.exe"), rule("file-on-proc", "filename_term", "cheat*"),
               rule("exe", "exe_name", "*"),         rule("path", "path_pattern", ""),
               rule("jvm", "jvm_arg", ""),           rule("hash", "sha256", "*"),
               rule("odd-case", "Process_name", "*"), rule("file", "filename_term", "*.jar"),
               rule("proc-on-file", "process_name", "*.jar"), rule("any-proc", "process_name", "*")};
  const std::vector<Finding> findings = {
      collected("processes", "CHEAT.exe", "pid 10"),
      collected("recent_files", "vape.jar", "recent vape"),
      collected("processes", "", "no name"),
      collected("system_files", "cheat.exe", "other phase"),
      collected("processes", "cheat.exe", "pid 11"),
  };

  const std::vector<Finding> result = rules::applyNameRules(set, findings);
  ASSERT_EQ(result.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"proc", "pid 10"}, {"any-proc", "pid 10"}, {"file", "recent vape"}, {"proc", "pid 11"}, {"any-proc", "pid 11"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result[i].ruleId, expected[i].first) << i;
    EXPECT_EQ(result[i].detail, expected[i].second) << i;
  }

  const Finding& process = result[0];
  EXPECT_EQ(process.severity, "high");
  EXPECT_EQ(process.module, "process_name");
  EXPECT_EQ(process.title, "Title proc");
  EXPECT_EQ(process.observedAt, "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(process.matchKey, "");
  EXPECT_EQ(process.error, "");
  EXPECT_FALSE(process.evidence.present);
  EXPECT_EQ(result[2].module, "filename_term");
  EXPECT_FALSE(result[2].evidence.present);  // no path, no evidence and no hash

  EXPECT_TRUE(rules::applyNameRules(rules::RuleSet{}, findings).empty());
  EXPECT_TRUE(rules::applyNameRules(set, {}).empty());
}

TEST(ApplyNameRules, HashesMatchedRecentFilesForTheirEvidence) {
  const std::wstring dir = test_files::makeTempDir(L"rules-apply");
  const std::string folder = toUtf8(dir);
  test_files::writeFile(dir + L"\\vape.jar", "abc");
  test_files::writeZeroFile(dir + L"\\huge.jar", maxHashedFileSize + 1);

  auto recent = [&](const std::string& name, const std::string& path) {
    Finding f = collected("recent_files", name, "recent " + name);
    f.evidence.path = path;
    f.evidence.name = name;
    f.evidence.sizeBytes = 3;
    f.evidence.modifiedAt = "2024-12-01T00:00:00.000Z";
    f.evidence.createdAt = "2024-11-01T00:00:00.000Z";
    return f;
  };
  Finding stale = recent("gone.jar", folder + "\\gone.jar");
  stale.evidence.sha256 = "stale";
  const std::vector<Finding> findings = {recent("vape.jar", folder + "\\vape.jar"), stale,
                                         recent("huge.jar", folder + "\\huge.jar"), recent("path-less.jar", "")};

  rules::RuleSet set;
  set.rules = {rule("jar", "filename_term", "*.jar"), rule("vape", "filename_term", "vape*")};
  const std::vector<Finding> result = rules::applyNameRules(set, findings);
  ASSERT_EQ(result.size(), 5u);

  // Two rules on one file: two findings, each with the file hashed.
  for (int i : {0, 1}) {
    const Evidence& e = result[i].evidence;
    EXPECT_TRUE(e.present);
    EXPECT_EQ(e.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(e.skipped, "");
    EXPECT_EQ(e.path, folder + "\\vape.jar");
    EXPECT_EQ(e.name, "vape.jar");
    EXPECT_EQ(e.sizeBytes, 3u);
    EXPECT_EQ(e.modifiedAt, "2024-12-01T00:00:00.000Z");
    EXPECT_EQ(e.createdAt, "2024-11-01T00:00:00.000Z");
  }
  EXPECT_EQ(result[0].ruleId, "jar");
  EXPECT_EQ(result[1].ruleId, "vape");

  // A file gone since it was listed: the finding is made, the hash is not,
  // and no hash from before survives beside the reason.
  EXPECT_TRUE(result[2].evidence.present);
  EXPECT_EQ(result[2].evidence.skipped, "unreadable");
  EXPECT_EQ(result[2].evidence.sha256, "");

  EXPECT_TRUE(result[3].evidence.present);
  EXPECT_EQ(result[3].evidence.skipped, "too_large");
  EXPECT_EQ(result[3].evidence.sha256, "");

  EXPECT_EQ(result[4].detail, "recent path-less.jar");
  EXPECT_FALSE(result[4].evidence.present);
  EXPECT_EQ(result[4].evidence.name, "");

  test_files::removeTree(dir);
}

// Several rules on one file read it once; every finding carries that one
// result, exactly as if each had hashed it.
TEST(ApplyNameRules, HashesEachMatchedFileOnce) {
  std::vector<std::wstring> hashed;
  const rules::FileHasher countingHasher = [&hashed](const std::wstring& path, const rules::StopCheck&) {
    hashed.push_back(path);
    return FileHash{"hash of " + toUtf8(path), ""};
  };
  auto recent = [](const std::string& name, const std::string& path) {
    Finding f = collected("recent_files", name, "recent " + name);
    f.evidence.path = path;
    f.evidence.name = name;
    return f;
  };
  const std::vector<Finding> findings = {recent("vape.jar", "C:\\r\\vape.jar"), recent("notes.txt", "C:\\r\\notes.txt"),
                                         recent("vape.exe", "C:\\r\\vape.exe")};
  rules::RuleSet set;
  set.rules = {rule("jar", "filename_term", "*.jar"), rule("vape", "filename_term", "vape*"),
               rule("any", "filename_term", "*"), rule("proc", "process_name", "*")};

  const std::vector<Finding> result = rules::applyNameRules(set, findings, countingHasher);
  EXPECT_EQ(hashed, (std::vector<std::wstring>{L"C:\\r\\vape.jar", L"C:\\r\\notes.txt", L"C:\\r\\vape.exe"}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"jar", "hash of C:\\r\\vape.jar"},   {"vape", "hash of C:\\r\\vape.jar"}, {"any", "hash of C:\\r\\vape.jar"},
      {"any", "hash of C:\\r\\notes.txt"}, {"vape", "hash of C:\\r\\vape.exe"}, {"any", "hash of C:\\r\\vape.exe"}};
  ASSERT_EQ(result.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result[i].ruleId, expected[i].first) << i;
    EXPECT_EQ(result[i].evidence.sha256, expected[i].second) << i;
    EXPECT_EQ(result[i].evidence.skipped, "") << i;
    EXPECT_TRUE(result[i].evidence.present) << i;
  }

  // A file that could not be hashed gives its reason to every finding.
  const rules::FileHasher unreadable = [](const std::wstring&, const rules::StopCheck&) { return FileHash{"", "unreadable"}; };
  for (const Finding& f : rules::applyNameRules(set, {findings[0]}, unreadable)) {
    EXPECT_EQ(f.evidence.sha256, "");
    EXPECT_EQ(f.evidence.skipped, "unreadable");
  }
}

// The player names the recent files, so any number of them may match and
// each could cost a 64 MiB read: once the stop check is true no more files
// are read, and every rule finding is still made, saying why it has no hash.
TEST(ApplyNameRules, ReadsNoFileOnceTheStopCheckIsTrue) {
  // The files are read on a thread of their own: what the stop looks at is
  // kept under a lock.
  std::mutex lock;
  std::vector<std::wstring> hashed;
  const rules::FileHasher countingHasher = [&lock, &hashed](const std::wstring& path, const rules::StopCheck&) {
    const std::lock_guard<std::mutex> held(lock);
    hashed.push_back(path);
    return FileHash{"hash of " + toUtf8(path), ""};
  };
  std::vector<Finding> findings;
  for (int i = 0; i < 4; ++i) {
    Finding f = collected("recent_files", "vape" + std::to_string(i) + ".lnk", "recent");
    f.evidence.path = "C:\\r\\vape" + std::to_string(i) + ".lnk";
    findings.push_back(f);
  }
  findings.push_back(collected("processes", "vape.exe", "pid 4"));
  rules::RuleSet set;
  set.rules = {rule("a", "filename_term", "vape*"), rule("b", "filename_term", "*.lnk"),
               rule("p", "process_name", "vape*")};

  const rules::StopCheck stopAfterTwoFiles = [&lock, &hashed]() {
    const std::lock_guard<std::mutex> held(lock);
    return hashed.size() >= 2;
  };
  const std::vector<Finding> result = rules::applyNameRules(set, findings, countingHasher, stopAfterTwoFiles);
  EXPECT_EQ(hashed, (std::vector<std::wstring>{L"C:\\r\\vape0.lnk", L"C:\\r\\vape1.lnk"}));
  ASSERT_EQ(result.size(), 9u);  // the same findings as without a stop check
  for (std::size_t i = 0; i < 8; ++i) {
    const Evidence& e = result[i].evidence;
    EXPECT_TRUE(e.present) << i;
    if (i < 4) {
      EXPECT_EQ(e.sha256, "hash of " + findings[i / 2].evidence.path) << i;
      EXPECT_EQ(e.skipped, "") << i;
    } else {
      EXPECT_EQ(e.sha256, "") << i;
      EXPECT_EQ(e.skipped, "time_spent") << i;
    }
  }
  EXPECT_EQ(result[8].ruleId, "p");

  // Without a stop check every matched file is hashed.
  hashed.clear();
  EXPECT_EQ(rules::applyNameRules(set, findings, countingHasher).size(), 9u);
  EXPECT_EQ(hashed.size(), 4u);
}

// Each rule reports at most 100 entries, as every other matcher does: 9,000
// names that each match 24 rules would otherwise make 216,000 findings. A
// rule with room left still reports an entry past another rule's flood, and
// the capped phase is named in the notes.
TEST(ApplyNameRules, EachRuleReportsAtMostAHundredEntries) {
  rules::RuleSet set;
  set.rules = {rule("any-lnk", "filename_term", "*.lnk"), rule("flood", "filename_term", "flood*"),
               rule("rare", "filename_term", "rare*"), rule("proc", "process_name", "*.exe")};
  std::vector<Finding> findings;
  for (int i = 0; i < 300; ++i) findings.push_back(collected("recent_files", "flood" + std::to_string(i) + ".lnk", "f"));
  findings.push_back(collected("recent_files", "rare.lnk", "rare"));
  for (int i = 0; i < 50; ++i) findings.push_back(collected("processes", "p" + std::to_string(i) + ".exe", "p"));
  std::vector<std::string> notes;
  const std::vector<Finding> result = rules::applyNameRules(set, findings, rules::StopCheck(), &notes);
  std::map<std::string, std::size_t> perRule;
  for (const Finding& f : result) ++perRule[f.ruleId];
  EXPECT_EQ(perRule, (std::map<std::string, std::size_t>{{"any-lnk", 100}, {"flood", 100}, {"rare", 1}, {"proc", 50}}));
  EXPECT_EQ(notes, (std::vector<std::string>{"recent files matches capped"}));
  // Past a hundred processes of one rule, the processes are named instead.
  std::vector<Finding> processes;
  for (int i = 0; i < 101; ++i) processes.push_back(collected("processes", "p.exe", "p"));
  notes.clear();
  EXPECT_EQ(rules::applyNameRules(set, processes, rules::StopCheck(), &notes).size(), 100u);
  EXPECT_EQ(notes, (std::vector<std::string>{"processes matches capped"}));
}

// A matched file the player holds up (on a share that never answers, or
// locked) is given up on at the end of its part of the time; the files
// after it are still read, and it says it ran out of time.
TEST(ApplyNameRules, AFileThatNeverAnswersIsGivenUpAndTheNextStillRead) {
  // Two matched files, the first one's open held as the player would hold
  // it: the program's own hashing gives it up at its part of the time and
  // reads the next.
  const std::wstring dir = test_files::makeTempDir(L"rules-held-file");
  const std::wstring stuck = dir + L"\\stuck.lnk";
  const std::wstring next = dir + L"\\next.lnk";
  test_files::writeFile(stuck, "held");
  test_files::writeFile(next, "abc");
  std::vector<Finding> findings;
  for (const std::wstring& path : {stuck, next}) {
    const std::string name = toUtf8(path.substr(dir.size() + 1));
    Finding f = collected("recent_files", name, name);
    f.evidence.path = toUtf8(path);
    findings.push_back(f);
  }
  rules::RuleSet set;
  set.rules = {rule("lnk", "filename_term", "*.lnk")};
  {
    const test_files::HeldPaths held([&stuck](const std::wstring& path, int) { return path == stuck; });
    rules::HashTime time;
    const auto start = std::chrono::steady_clock::now();
    time.end = start + std::chrono::milliseconds(600);
    const std::vector<Finding> result = rules::applyNameRules(set, findings, rules::heldFileHash, time);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].evidence.skipped, "time_spent");
    EXPECT_EQ(result[0].evidence.sha256, "");
    EXPECT_EQ(result[1].evidence.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Half of the time for the first file of two, then the next at once.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(600));
    EXPECT_EQ(held.held(), 1);
    EXPECT_EQ(blockedWorkers(), 1u);
  }
  test_files::removeTree(dir);
}

TEST(NameRuleMatches, AnswersForThePairsRuleApplicationMatches) {
  rules::RuleSet set;
  set.rules = {rule("proc", "process_name", "cheat*.exe"), rule("file", "filename_term", "*.jar"),
               rule("exe", "exe_name", "*")};
  struct Case {
    const char* module;
    const char* key;
    bool matches;
  };
  const Case cases[] = {
      {"processes", "CHEAT-x.exe", true},  {"processes", "notepad.exe", false}, {"processes", "", false},
      {"recent_files", "a.jar", true},     {"recent_files", "cheat.exe", false}, {"system_files", "a.jar", false},
      {"processes", "a.jar", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::nameRuleMatches(set, collected(c.module, c.key, "x")), c.matches) << c.module << " " << c.key;
  }
}

}  // namespace

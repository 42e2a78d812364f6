#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "collectors/phases.h"
#include "collectors/temp_files.h"
#include "collectors/user_folders_fixture.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

using test_files::ScopedEnv;

rules::RuleSet dvkRules() {
  rules::RuleSet ruleSet;
  ruleSet.rules.push_back(rules::Rule{"t1", "filename_term", "high", "Temp tool", "*.dvk"});
  ruleSet.rules.push_back(rules::Rule{"x1", "exe_name", "high", "Not for this phase", "*"});
  return ruleSet;
}

// base\user: a.dvk, b.txt, sub\c.dvk (three files, two matches)
// base\sys\Temp: d.dvk (one file, one match)
struct TempTree {
  std::wstring base = test_files::makeTempDir(L"temp-phase");
  std::wstring user = base + L"\\user";
  std::wstring sys = base + L"\\sys";
  std::wstring sysTemp = sys + L"\\Temp";

  TempTree() {
    CreateDirectoryW(user.c_str(), nullptr);
    CreateDirectoryW((user + L"\\sub").c_str(), nullptr);
    CreateDirectoryW(sys.c_str(), nullptr);
    CreateDirectoryW(sysTemp.c_str(), nullptr);
    test_files::writeFile(user + L"\\a.dvk", "a");
    test_files::writeFile(user + L"\\b.txt", "b");
    test_files::writeFile(user + L"\\sub\\c.dvk", "c");
    test_files::writeFile(sysTemp + L"\\d.dvk", "d");
  }
  ~TempTree() { test_files::removeTree(base); }
};

std::vector<std::string> detailsOf(const std::vector<Finding>& findings) {
  std::vector<std::string> details;
  for (const Finding& f : findings) details.push_back(f.ruleId.empty() ? f.detail : f.ruleId + " " + f.evidence.name);
  return details;
}

TEST(TempFolderTable, ReadsTempAndSystemRootFromTheEnvironment) {
  {
    const ScopedEnv temp(L"TEMP", L"C:\\some\\temp");
    const ScopedEnv root(L"SystemRoot", L"C:\\Win");
    const std::vector<TempFolder> table = tempFolderTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].path, L"C:\\some\\temp");
    EXPECT_EQ(table[0].label, "%TEMP%");
    EXPECT_EQ(table[1].path, L"C:\\Win\\Temp");
    EXPECT_EQ(table[1].label, "%SystemRoot%\\Temp");
  }
  const ScopedEnv temp(L"TEMP", std::nullopt);
  const ScopedEnv root(L"SystemRoot", L"");
  const std::vector<TempFolder> table = tempFolderTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].path, L"");
  EXPECT_EQ(table[1].path, L"") << "an empty SystemRoot is not \\Temp";
}

TEST(CollectTempFiles, WalksBothFoldersAndReportsHitsAsTempFiles) {
  TempTree tree;
  const ScopedEnv temp(L"TEMP", tree.user);
  const ScopedEnv root(L"SystemRoot", tree.sys);

  std::vector<Finding> findings;
  PhaseResult result;
  collectTempFiles(dvkRules(), findings, [] { return false; }, result);

  ASSERT_EQ(findings.size(), 5u) << ::testing::PrintToString(detailsOf(findings));
  std::vector<std::string> firstHits = {detailsOf(findings)[0], detailsOf(findings)[1]};
  std::sort(firstHits.begin(), firstHits.end());
  EXPECT_EQ(firstHits, (std::vector<std::string>{"t1 a.dvk", "t1 c.dvk"}));
  EXPECT_EQ(findings[2].detail, toUtf8(tree.user) + " 3 entries");
  EXPECT_EQ(detailsOf(findings)[3], "t1 d.dvk");
  EXPECT_EQ(findings[4].detail, toUtf8(tree.sysTemp) + " 1 entries");
  for (const Finding& f : findings) {
    EXPECT_EQ(f.module, "temp_files") << f.detail;
    if (f.ruleId.empty()) {
      EXPECT_EQ(f.severity, "clean");
      continue;
    }
    EXPECT_EQ(f.severity, "high");
    EXPECT_EQ(f.title, "Temp tool");
    EXPECT_TRUE(f.evidence.present);
    EXPECT_EQ(f.evidence.sha256.size(), 64u);
    EXPECT_EQ(f.detail.rfind(f.evidence.path + " 1 bytes modified ", 0), 0u) << f.detail;
  }
  EXPECT_TRUE(result.notes.empty());
}

TEST(CollectTempFiles, FolderNotSetOrNotListableIsReportedAndTheNextOneStillWalked) {
  TempTree tree;
  const std::wstring missing = tree.base + L"\\missing";
  struct Case {
    const char* what;
    std::optional<std::wstring> temp;  // nullopt: not set
    std::optional<std::wstring> root;
    std::vector<std::string> details;
    std::vector<std::string> notes;
  };
  const std::string sysTemp = toUtf8(tree.sysTemp);
  const Case cases[] = {
      {"TEMP unset", std::nullopt, tree.sys,
       {"could not read: %TEMP%: not set", "t1 d.dvk", sysTemp + " 1 entries"},
       {"temp files %TEMP%"}},
      {"SystemRoot unset", tree.sysTemp, std::nullopt,
       {"t1 d.dvk", sysTemp + " 1 entries", "could not read: %SystemRoot%\\Temp: not set"},
       {"temp files %SystemRoot%\\Temp"}},
      {"SystemRoot empty", tree.sysTemp, std::wstring(),
       {"t1 d.dvk", sysTemp + " 1 entries", "could not read: %SystemRoot%\\Temp: not set"},
       {"temp files %SystemRoot%\\Temp"}},
      {"TEMP missing", missing, tree.sys,
       {"could not read: " + toUtf8(missing) + ": FindFirstFile failed 0x00000003", "t1 d.dvk",
        sysTemp + " 1 entries"},
       {"temp files %TEMP%"}},
      {"both unset", std::nullopt, std::nullopt,
       {"could not read: %TEMP%: not set", "could not read: %SystemRoot%\\Temp: not set"},
       {"temp files %TEMP%", "temp files %SystemRoot%\\Temp"}},
  };
  for (const Case& c : cases) {
    const ScopedEnv temp(L"TEMP", c.temp);
    const ScopedEnv root(L"SystemRoot", c.root);
    std::vector<Finding> findings;
    PhaseResult result;
    collectTempFiles(dvkRules(), findings, [] { return false; }, result);
    EXPECT_EQ(detailsOf(findings), c.details) << c.what;
    EXPECT_EQ(result.notes, c.notes) << c.what;
    for (const Finding& f : findings) {
      EXPECT_EQ(f.module, "temp_files") << c.what;
      if (!f.error.empty()) {
        EXPECT_EQ(f.severity, "review") << c.what;
        EXPECT_EQ("could not read: " + f.error, f.detail) << c.what;
      }
    }
  }
}

TEST(CollectTempFiles, SameFolderTwiceIsWalkedAndReportedTwice) {
  TempTree tree;
  const ScopedEnv temp(L"TEMP", tree.sysTemp);
  const ScopedEnv root(L"SystemRoot", tree.sys);
  std::vector<Finding> findings;
  PhaseResult result;
  collectTempFiles(dvkRules(), findings, [] { return false; }, result);
  const std::string summary = toUtf8(tree.sysTemp) + " 1 entries";
  EXPECT_EQ(detailsOf(findings), (std::vector<std::string>{"t1 d.dvk", summary, "t1 d.dvk", summary}));
  EXPECT_TRUE(result.notes.empty());
}

TEST(ScanTempFolders, StopEndsThePhaseWithOneNote) {
  TempTree tree;
  const std::vector<TempFolder> folders = {{tree.user, "%TEMP%"}, {tree.sysTemp, "%SystemRoot%\\Temp"}};

  // Calls: before the first folder, its root folder, before a.dvk is
  // hashed, then "sub": stopped there.
  std::vector<Finding> findings;
  PhaseResult result;
  int calls = 0;
  scanTempFolders(dvkRules(), folders, findings, [&] { return ++calls > 3; }, result);
  EXPECT_EQ(detailsOf(findings), (std::vector<std::string>{"t1 a.dvk", toUtf8(tree.user) + " 2 entries cut short"}));
  EXPECT_EQ(findings[0].module, "temp_files");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
  EXPECT_EQ(calls, 4) << "the second folder is not looked at";

  // Stopped before the second folder (after both hashes of the first).
  findings.clear();
  result.notes.clear();
  calls = 0;
  scanTempFolders(dvkRules(), folders, findings, [&] { return ++calls > 5; }, result);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[2].detail, toUtf8(tree.user) + " 3 entries");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));

  findings.clear();
  result.notes.clear();
  scanTempFolders(dvkRules(), folders, findings, [] { return true; }, result);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
}

TEST(ScanTempFolders, CapCountsHitsOfAllFoldersTogether) {
  const std::wstring base = test_files::makeTempDir(L"temp-cap");
  const std::wstring first = base + L"\\first";
  const std::wstring second = base + L"\\second";
  CreateDirectoryW(first.c_str(), nullptr);
  CreateDirectoryW(second.c_str(), nullptr);
  for (int i = 0; i < 60; ++i) test_files::writeFile(first + L"\\f" + std::to_wstring(i) + L".dvk", "");
  for (int i = 0; i < 41; ++i) test_files::writeFile(second + L"\\s" + std::to_wstring(i) + L".dvk", "");

  std::vector<Finding> findings;
  PhaseResult result;
  scanTempFolders(dvkRules(), {{first, "%TEMP%"}, {second, "%SystemRoot%\\Temp"}, {L"", "%OTHER%"}}, findings,
                  [] { return false; }, result);
  std::size_t hits = 0;
  for (const Finding& f : findings) hits += f.ruleId.empty() ? 0 : 1;
  EXPECT_EQ(hits, 100u);
  ASSERT_EQ(findings.size(), 103u);
  EXPECT_EQ(findings[60].detail, toUtf8(first) + " 60 entries");
  EXPECT_EQ(findings[101].detail, toUtf8(second) + " 41 entries") << "every file is counted, matched or not";
  EXPECT_EQ(findings[102].error, "%OTHER%: not set");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files %OTHER%", "temp files matches capped"}));
  test_files::removeTree(base);
}

}  // namespace

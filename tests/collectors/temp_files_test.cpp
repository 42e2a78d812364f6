#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/failing_stop.h"
#include "collectors/phases.h"
#include "collectors/system_files.h"
#include "collectors/temp_files.h"
#include "collectors/user_folders_fixture.h"
#include "foundation/text_utils.h"
#include "foundation/held_calls.h"
#include "support/held_paths.h"
#include "support/temp_files.h"

namespace {

using test_files::ScopedEnv;

rules::RuleSet dvkRules() {
  rules::RuleSet ruleSet;
  ruleSet.rules.push_back(rules::Rule{"t1", "filename_term", "high", "Temp tool", "*.dvk"});
  ruleSet.rules.push_back(rules::Rule{"x1", "exe_name", "high", "Not for this phase", "*"});
  return ruleSet;
}

// The system's Windows folder, asked the way the phase asks.
std::wstring windowsTemp() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  return std::wstring(buffer, length) + L"\\Temp";
}

// base\user: a.dvk, b.txt, sub\c.dvk (three files, two matches)
// base\sys\Temp: d.dvk (one file, one match)
// and in the prefix's own Windows\Temp a folder of this test holding d.dvk
// (the folder's other files are the prefix's and match nothing).
struct TempTree {
  std::wstring base = test_files::makeTempDir(L"temp-phase");
  std::wstring user = base + L"\\user";
  std::wstring sys = base + L"\\sys";
  std::wstring sysTemp = sys + L"\\Temp";
  std::wstring winTemp = windowsTemp();
  std::wstring winTempOwn = winTemp + L"\\dravik-temp-phase-" + std::to_wstring(GetCurrentProcessId());

  TempTree() {
    CreateDirectoryW(user.c_str(), nullptr);
    CreateDirectoryW((user + L"\\sub").c_str(), nullptr);
    CreateDirectoryW(sys.c_str(), nullptr);
    CreateDirectoryW(sysTemp.c_str(), nullptr);
    test_files::writeFile(user + L"\\a.dvk", "a");
    test_files::writeFile(user + L"\\b.txt", "b");
    test_files::writeFile(user + L"\\sub\\c.dvk", "c");
    test_files::writeFile(sysTemp + L"\\d.dvk", "d");
    EXPECT_TRUE(CreateDirectoryW(winTempOwn.c_str(), nullptr)) << GetLastError();
    test_files::writeFile(winTempOwn + L"\\d.dvk", "d");
  }
  ~TempTree() {
    test_files::removeTree(winTempOwn);
    test_files::removeTree(base);
  }
};

// A test's own folder tree, removed when the test ends, also when an ASSERT
// ends it early.
struct OwnTree {
  std::wstring path;
  explicit OwnTree(const wchar_t* prefix) : path(test_files::makeTempDir(prefix)) {}
  ~OwnTree() { test_files::removeTree(path); }
  OwnTree(const OwnTree&) = delete;
  OwnTree& operator=(const OwnTree&) = delete;
};

// The summary of a walk of the prefix's Windows\Temp: its file count is
// the prefix's business.
bool isWinTempSummary(const std::string& detail, const TempTree& tree) {
  const std::string start = toUtf8(tree.winTemp) + " ";
  const std::string end = " entries";
  return detail.size() > start.size() + end.size() && detail.rfind(start, 0) == 0 &&
         detail.compare(detail.size() - end.size(), end.size(), end) == 0 &&
         detail.find("cut short") == std::string::npos;
}

std::vector<std::string> detailsOf(const std::vector<Finding>& findings) {
  std::vector<std::string> details;
  for (const Finding& f : findings) details.push_back(f.ruleId.empty() ? f.detail : f.ruleId + " " + f.evidence.name);
  return details;
}

// %TEMP% is what the user's temporary folder means; the Windows one is the
// system's, wherever SystemRoot points.
TEST(TempFolderTable, ReadsTempFromTheEnvironmentAndWindowsTempFromTheSystem) {
  {
    const ScopedEnv temp(L"TEMP", L"C:\\some\\temp");
    const ScopedEnv root(L"SystemRoot", L"C:\\Win");
    const std::vector<TempFolder> table = tempFolderTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].path, L"C:\\some\\temp");
    EXPECT_EQ(table[0].label, "%TEMP%");
    EXPECT_EQ(table[1].path, windowsTemp());
    EXPECT_EQ(table[1].label, "%SystemRoot%\\Temp");
  }
  const ScopedEnv temp(L"TEMP", std::nullopt);
  const ScopedEnv root(L"SystemRoot", L"");
  const std::vector<TempFolder> table = tempFolderTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].path, L"");
  EXPECT_EQ(table[1].path, windowsTemp());
}

TEST(CollectTempFiles, WalksBothFoldersAndReportsHitsAsTempFiles) {
  TempTree tree;
  const ScopedEnv temp(L"TEMP", tree.user);
  // Pointed at a decoy: the Windows folder is still the system's.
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
  EXPECT_EQ(findings[3].evidence.path, toUtf8(tree.winTempOwn) + "\\d.dvk");
  EXPECT_TRUE(isWinTempSummary(findings[4].detail, tree)) << findings[4].detail;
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

TEST(CollectTempFiles, TempNotSetOrNotListableIsReportedAndWindowsTempStillWalked) {
  TempTree tree;
  const std::wstring missing = tree.base + L"\\missing";
  struct Case {
    const char* what;
    std::optional<std::wstring> temp;  // nullopt: not set
    std::optional<std::wstring> root;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"TEMP unset", std::nullopt, tree.sys, {"could not read: %TEMP%: not set"}},
      {"TEMP missing", missing, tree.sys,
       {"could not read: " + toUtf8(missing) + ": FindFirstFile failed 0x00000003"}},
      // A share or a device is not listed: refused before anything is asked
      // of the server or device, and reported as what it is.
      {"TEMP a share", std::wstring(L"\\\\127.0.0.1\\c$\\temp"), tree.sys,
       {"could not read: \\\\127.0.0.1\\c$\\temp: %TEMP% is not on a local drive"}},
      {"TEMP an extended share", std::wstring(L"\\\\?\\UNC\\host\\share"), tree.sys,
       {"could not read: \\\\?\\UNC\\host\\share: %TEMP% is not on a local drive"}},
      {"TEMP a device", std::wstring(L"\\\\.\\pipe\\temp"), tree.sys,
       {"could not read: \\\\.\\pipe\\temp: %TEMP% is not on a local drive"}},
      {"TEMP relative", std::wstring(L"temp"), tree.sys, {"could not read: temp: %TEMP% is not on a local drive"}},
      // SystemRoot unset or empty no longer hides the Windows folder.
      {"both unset", std::nullopt, std::nullopt, {"could not read: %TEMP%: not set"}},
      {"SystemRoot empty", tree.user, std::wstring(), {}},
  };
  for (const Case& c : cases) {
    const ScopedEnv temp(L"TEMP", c.temp);
    const ScopedEnv root(L"SystemRoot", c.root);
    std::vector<Finding> findings;
    PhaseResult result;
    collectTempFiles(dvkRules(), findings, [] { return false; }, result);
    const std::vector<std::string> details = detailsOf(findings);
    ASSERT_GE(details.size(), 2u) << c.what;
    // The Windows folder comes last: its hit and its summary.
    EXPECT_EQ(details[details.size() - 2], "t1 d.dvk") << c.what;
    EXPECT_TRUE(isWinTempSummary(details.back(), tree)) << c.what << ": " << details.back();
    if (c.errors.empty()) {
      EXPECT_TRUE(result.notes.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(std::vector<std::string>(details.begin(), details.begin() + 1), c.errors) << c.what;
    EXPECT_EQ(details.size(), 3u) << c.what;
    EXPECT_EQ(result.notes, std::vector<std::string>{"temp files %TEMP%"}) << c.what;
    EXPECT_EQ(findings[0].severity, "review") << c.what;
    EXPECT_EQ("could not read: " + findings[0].error, findings[0].detail) << c.what;
    for (const Finding& f : findings) EXPECT_EQ(f.module, "temp_files") << c.what;
  }
}

TEST(CollectTempFiles, SameFolderTwiceIsWalkedAndReportedTwice) {
  TempTree tree;
  const ScopedEnv temp(L"TEMP", tree.winTemp);
  std::vector<Finding> findings;
  PhaseResult result;
  collectTempFiles(dvkRules(), findings, [] { return false; }, result);
  const std::vector<std::string> details = detailsOf(findings);
  ASSERT_EQ(details.size(), 4u) << ::testing::PrintToString(details);
  EXPECT_EQ(details[0], "t1 d.dvk");
  EXPECT_TRUE(isWinTempSummary(details[1], tree)) << details[1];
  EXPECT_EQ(details[2], "t1 d.dvk");
  EXPECT_EQ(details[3], details[1]);
  EXPECT_TRUE(result.notes.empty());
}

TEST(ScanTempFolders, StopEndsThePhaseWithOneNote) {
  TempTree tree;
  const std::vector<TempFolder> folders = {{tree.user, "%TEMP%"}, {tree.sysTemp, "%SystemRoot%\\Temp"}};

  // Calls: before the first folder, its root folder, its five entries (with
  // . and ..), before a.dvk is hashed, then "sub": stopped there.
  std::vector<Finding> findings;
  PhaseResult result;
  int calls = 0;
  scanTempFolders(dvkRules(), folders, findings, [&] { return ++calls > 8; }, result);
  EXPECT_EQ(detailsOf(findings), (std::vector<std::string>{"t1 a.dvk", toUtf8(tree.user) + " 2 entries cut short"}));
  EXPECT_EQ(findings[0].module, "temp_files");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
  EXPECT_EQ(calls, 9) << "the second folder is not looked at";

  // Stopped before the second folder (after sub's three entries and both
  // hashes of the first).
  findings.clear();
  result.notes.clear();
  calls = 0;
  scanTempFolders(dvkRules(), folders, findings, [&] { return ++calls > 13; }, result);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[2].detail, toUtf8(tree.user) + " 3 entries");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));

  findings.clear();
  result.notes.clear();
  scanTempFolders(dvkRules(), folders, findings, [] { return true; }, result);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
}

// The label names the folder in the text, whichever folder it is.
TEST(ScanTempFolders, AFolderOffTheLocalDrivesIsNamedByItsLabel) {
  std::vector<Finding> findings;
  PhaseResult result;
  scanTempFolders(dvkRules(), {{L"\\\\host\\share\\tmp", "%SystemRoot%\\Temp"}}, findings, [] { return false; },
                  result);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].error, "\\\\host\\share\\tmp: %SystemRoot%\\Temp is not on a local drive");
  EXPECT_EQ(findings[0].severity, "review");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files %SystemRoot%\\Temp"}));
}

// A folder of countless files does not hold the phase past its time: the
// walk asks before every entry, and the folder is reported as far as it was
// walked.
TEST(ScanTempFolders, StopInsideAFloodedFolderKeepsWhatWasFound) {
  const OwnTree tree(L"temp-flood");
  const std::wstring& base = tree.path;
  const int files = 300;
  for (int i = 0; i < files; ++i) test_files::writeFile(base + L"\\f" + std::to_wstring(i) + L".txt", "");

  std::vector<Finding> findings;
  PhaseResult result;
  int calls = 0;
  // Calls: before the folder, before its listing, then before each entry:
  // true at the 103rd (". and .." and 100 files before it).
  scanTempFolders(dvkRules(), {{base, "%TEMP%"}, {base, "%SystemRoot%\\Temp"}}, findings,
                  [&] { return ++calls > 2 + 102; }, result);
  EXPECT_EQ(calls, 2 + 103);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].detail, toUtf8(base) + " 100 entries cut short");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
}

TEST(ScanTempFolders, CapCountsHitsOfAllFoldersTogether) {
  const OwnTree tree(L"temp-cap");
  const std::wstring& base = tree.path;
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
}

// Each folder has its share of the phase's time: a first folder of
// countless files stops at its share, cut short with the phase's note, and
// the next folder is still walked to its end. The clock moves one tick each
// time it is read.
TEST(ScanTempFolders, AFloodedFolderStopsAtItsShareAndTheNextStillRuns) {
  const OwnTree flood(L"temp-share-flood");
  for (int i = 0; i < 600; ++i) test_files::writeFile(flood.path + L"\\f" + std::to_wstring(i) + L".txt", "");
  TempTree tree;
  SteadyTime clock{};
  const auto tick = [&] { return clock += std::chrono::milliseconds(1); };
  std::vector<Finding> findings;
  PhaseResult result;
  // 400 ticks for two folders: the first may use 200 of them.
  scanTempFolders(dvkRules(), {{flood.path, "%TEMP%"}, {tree.user, "%SystemRoot%\\Temp"}}, findings,
                  [] { return false; }, result, SteadyTime{} + std::chrono::milliseconds(400), tick);
  const std::vector<std::string> details = detailsOf(findings);
  ASSERT_EQ(details.size(), 4u) << ::testing::PrintToString(details);
  std::smatch m;
  const std::regex cut(std::regex_replace(toUtf8(flood.path), std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                       " ([0-9]+) entries cut short");
  ASSERT_TRUE(std::regex_match(details[0], m, cut)) << details[0];
  EXPECT_GT(std::stoul(m[1]), 150u);
  EXPECT_LT(std::stoul(m[1]), 200u);
  std::vector<std::string> hits = {details[1], details[2]};
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"t1 a.dvk", "t1 c.dvk"}));
  EXPECT_EQ(details[3], toUtf8(tree.user) + " 3 entries");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
}

// A match is in the phase's list, as a temporary-files finding, from the
// moment it is met: a stop predicate that fails at any later ask, the last
// one included, leaves it there.
TEST(ScanTempFolders, AMatchStaysWhenTheStopFailsAtAnyLaterAsk) {
  TempTree tree;
  const std::vector<TempFolder> folders = {{tree.user, "%TEMP%"}, {tree.sysTemp, "%SystemRoot%\\Temp"}};
  int total = 0;
  {
    std::vector<Finding> findings;
    PhaseResult result;
    scanTempFolders(dvkRules(), folders, findings, [&] { return ++total, false; }, result);
  }
  // Before the first folder, its root, its ".", ".." and a.dvk, the match.
  const int matchAsk = 5;
  for (const StopFailure& failure : stopFailures()) {
    for (int failAt = matchAsk + 1; failAt <= total; ++failAt) {
      std::vector<Finding> findings;
      PhaseResult result;
      int calls = 0;
      const StopPredicate failing = failingAt(failAt, failure, calls);
      EXPECT_ANY_THROW(scanTempFolders(dvkRules(), folders, findings, failing, result))
          << failure.name << " " << failAt;
      ASSERT_FALSE(findings.empty()) << failure.name << " " << failAt;
      EXPECT_EQ(findings[0].ruleId, "t1") << failure.name << " " << failAt;
      EXPECT_EQ(findings[0].detail.rfind(toUtf8(tree.user) + "\\a.dvk 1 bytes modified ", 0), 0u)
          << failure.name << " " << failAt;
      for (const Finding& f : findings) EXPECT_EQ(f.module, "temp_files") << failure.name << " " << failAt;
    }
  }
}

// The player holds the open of a temporary folder's root, and of a folder
// inside the next one (an oplock whose break they never acknowledge): each
// open is given up at heldCallLimit, the held root is reported as cut short
// with nothing in it, and the next root is still walked, the held folder
// left out and every other file counted and matched.
TEST(ScanTempFolders, AHeldRootOrFolderIsLeftOutAndTheWalkGoesOnWithTheRest) {
  const OwnTree tree(L"temp-held");
  const std::wstring first = tree.path + L"\\first";
  const std::wstring second = tree.path + L"\\second";
  for (const std::wstring& folder : {first, second, second + L"\\other", second + L"\\held-sub"}) {
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << toUtf8(folder);
  }
  test_files::writeFile(first + L"\\e.dvk", "e");
  test_files::writeFile(second + L"\\a.dvk", "a");
  test_files::writeFile(second + L"\\other\\d.dvk", "d");
  test_files::writeFile(second + L"\\held-sub\\c.dvk", "c");

  std::vector<Finding> findings;
  PhaseResult result;
  const auto start = std::chrono::steady_clock::now();
  {
    // A folder opened through its parent is named to the delay by its own
    // name (see openChildFolderWithin).
    const test_files::HeldPaths held(
        [&](const std::wstring& path, int) { return path == first || path == L"held-sub"; });
    scanTempFolders(dvkRules(), {{first, "%TEMP%"}, {second, "%SystemRoot%\\Temp"}}, findings,
                    [] { return false; }, result);
    EXPECT_EQ(held.held(), 2);
    EXPECT_EQ(held.calls(L"other"), 1) << "the folder next to the held one is opened";
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2 * heldCallLimit);
  EXPECT_LT(took, 2 * heldCallLimit + std::chrono::seconds(1));

  std::vector<std::string> details = detailsOf(findings);
  ASSERT_EQ(details.size(), 4u) << ::testing::PrintToString(details);
  EXPECT_EQ(details[0], toUtf8(first) + " 0 entries cut short");
  std::sort(details.begin() + 1, details.begin() + 3);  // in listing order, which Wine does not sort
  EXPECT_EQ(details[1], "t1 a.dvk");
  EXPECT_EQ(details[2], "t1 d.dvk");
  EXPECT_EQ(details[3], toUtf8(second) + " 2 entries cut short");
  for (const Finding& f : findings) {
    EXPECT_EQ(f.module, "temp_files");
    if (!f.ruleId.empty()) {
      EXPECT_FALSE(f.evidence.sha256.empty()) << f.evidence.path;
    }
  }
  EXPECT_EQ(result.notes, (std::vector<std::string>{"temp files"}));
}

}  // namespace

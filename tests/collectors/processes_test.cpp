/*
 * Tests for the process collector: how a process's detail line is worded, how the image path is
 * read by pid or by handle, and how collectProcesses lists, caps and stops. A sleeping copy of
 * this test executable is started once for the suite under a name of its own, so the tests that
 * list processes have a known entry to look for. The last test runs the collector against a stop
 * check that throws, then passes what was collected to rule application.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collectors/phases.h"
#include "collectors/processes.h"
#include "collectors/sleeping_child.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "rules/rule_application.h"
#include "support/failing_stop.h"

namespace {

// Returns the first finding whose matchKey equals key, or nullptr. The pointer stays valid only
// while the vector is not changed.
const Finding* findByKey(const std::vector<Finding>& findings, const std::string& key) {
  for (const Finding& f : findings) {
    if (f.matchKey == key) return &f;
  }
  return nullptr;
}

// An empty path is replaced by "(path unavailable)" and an empty start by "unavailable"; the
// executable name always comes first.
TEST(ProcessDetail, NamesWhatCouldNotBeRead) {
  struct Case {
    const char* exe;
    const char* path;
    const char* start;
    const char* expected;
  };
  const Case cases[] = {
      {"java.exe", "C:\\Java\\bin\\java.exe", "2024-05-01T10:00:00.000Z",
       "java.exe C:\\Java\\bin\\java.exe started 2024-05-01T10:00:00.000Z"},
      {"csrss.exe", "", "2024-05-01T10:00:00.000Z", "csrss.exe (path unavailable) started 2024-05-01T10:00:00.000Z"},
      {"odd.exe", "C:\\odd.exe", "", "odd.exe C:\\odd.exe started unavailable"},
      {"[System Process]", "", "", "[System Process] (path unavailable) started unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(processDetail(c.exe, c.path, c.start), c.expected);
}

// Pid 0 cannot be opened, so both path and start come out unavailable, yet a clean finding keyed
// by the given name is still produced.
TEST(ProcessFinding, ProcessZeroIsReportedWithoutPathOrStart) {
  const Finding f = processFinding(0, L"[System Process]");
  EXPECT_EQ(f.severity, "clean");
  EXPECT_EQ(f.module, "processes");
  EXPECT_EQ(f.matchKey, "[System Process]");
  EXPECT_EQ(f.detail, "[System Process] (path unavailable) started unavailable");
}

// A pid that cannot be opened gives the same unavailable parts as pid 0, and the name passed in is
// still kept as the key.
TEST(ProcessFinding, ExitedProcessIsStillReported) {
  const Finding f = processFinding(0xFFFFFFF0u, L"gone.exe");
  EXPECT_EQ(f.matchKey, "gone.exe");
  EXPECT_EQ(f.detail, "gone.exe (path unavailable) started unavailable");
}

// A copy of this executable, started under its own name so that its finding
// cannot be mistaken for ours; one copy serves every test of the suite.
class RunningChild : public ::testing::Test {
 protected:
  // Putting the current pid in the child's name keeps it distinct from the child of any other test
  // run.
  static void SetUpTestSuite() {
    test_files::startSleepingChild(child_, L"processes",
                                   L"dravik-child-" + std::to_wstring(GetCurrentProcessId()) + L".exe", L"");
  }
  static void TearDownTestSuite() { test_files::stopSleepingChild(child_); }
  // Stops each test at once if the shared child failed to start, rather than letting it query a
  // null handle.
  void SetUp() override { ASSERT_NE(child_.info.hProcess, nullptr) << "the child did not start"; }

  static test_files::SleepingChild child_;
};

test_files::SleepingChild RunningChild::child_;

TEST_F(RunningChild, ImagePathOfProcessesIsTheirExecutable) {
  // imagePathOfPid returns a wide path, while imagePathOfHandle returns the same path as UTF-8.
  EXPECT_EQ(imagePathOfPid(child_.info.dwProcessId), child_.path);
  EXPECT_EQ(imagePathOfHandle(child_.info.hProcess), toUtf8(child_.path));

  const std::wstring self = imagePathOfPid(GetCurrentProcessId());
  // The name is compared in lower case because the path read back may not keep the name's case.
  EXPECT_EQ(asciiLower(baseName(toUtf8(self))), "collectors_tests.exe");
  HANDLE own = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  EXPECT_EQ(imagePathOfHandle(own), toUtf8(self));
  CloseHandle(own);

  EXPECT_EQ(imagePathOfPid(0), L"");  // the idle pseudo-process cannot be opened
  EXPECT_EQ(imagePathOfPid(0xFFFFFFF0u), L"");
  EXPECT_EQ(imagePathOfHandle(nullptr), "");
}

TEST_F(RunningChild, CollectProcessesListsEveryProcessWithTheChildAmongThem) {
  FILETIME creation, exit, kernel, user;
  EXPECT_TRUE(GetProcessTimes(child_.info.hProcess, &creation, &exit, &kernel, &user));
  // The child's name is its path with the directory and one separator removed, hence dir.size() +
  // 1.
  const std::string childName = toUtf8(child_.path.substr(child_.dir.size() + 1));
  const std::string expectedDetail = processDetail(childName, toUtf8(child_.path), fileTimeIso(&creation));

  std::vector<Finding> findings;
  PhaseResult result;
  const Finding* found = nullptr;
  // The child may not be listed yet right after it starts, so listing is retried up to 100 times,
  // 100 ms apart.
  for (int attempt = 0; attempt < 100 && found == nullptr; ++attempt) {
    findings.clear();
    EXPECT_TRUE(collectProcesses(findings, nullptr, nullptr, result));
    // No notes means the default cap was not reached.
    EXPECT_TRUE(result.notes.empty());
    found = findByKey(findings, childName);
    if (found == nullptr) Sleep(100);
  }

  ASSERT_NE(found, nullptr) << "the started child is not listed";
  EXPECT_EQ(found->detail, expectedDetail);
  EXPECT_EQ(found->severity, "clean");
  EXPECT_EQ(found->module, "processes");
  // With no flag predicate, no rule id or evidence is attached.
  EXPECT_TRUE(found->ruleId.empty());
  EXPECT_FALSE(found->evidence.present);

  const std::wstring self = imagePathOfPid(GetCurrentProcessId());
  const std::string ownName = baseName(toUtf8(self));
  const Finding* own = findByKey(findings, ownName);
  ASSERT_NE(own, nullptr) << ownName;
  EXPECT_EQ(own->detail.rfind(ownName + " " + toUtf8(self) + " started ", 0), 0u) << own->detail;
  // The length is the name, the path, one space, " started " (9 characters) and a 24-character
  // timestamp such as 2024-05-01T10:00:00.000Z.
  EXPECT_EQ(own->detail.size(), ownName.size() + self.size() + 10 + 24) << own->detail;
  for (const Finding& f : findings) {
    EXPECT_EQ(f.module, "processes");
    EXPECT_EQ(f.severity, "clean");
    EXPECT_FALSE(f.matchKey.empty());
    // Every detail begins with its own key and a space.
    EXPECT_EQ(f.detail.rfind(f.matchKey + " ", 0), 0u) << f.detail;
  }
}

TEST_F(RunningChild, CapKeepsTheFlaggedProcessPastIt) {
  const std::string childName = toUtf8(child_.path.substr(child_.dir.size() + 1));
  const NameFlagged isChild = [&childName](const std::string& name) { return name == childName; };
  struct Case {
    std::size_t cap;
    NameFlagged flagged;
  };
  // Caps 1 and 2 with the child flagged, and cap 2 with nothing flagged.
  const Case cases[] = {{1, isChild}, {2, isChild}, {2, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap) + (c.flagged ? " flagged" : " plain"));
    std::vector<Finding> findings;
    PhaseResult result;
    EXPECT_TRUE(collectProcesses(findings, nullptr, c.flagged, result, c.cap));
    // This process and the child alone are more than a cap of 2 lets through.
    EXPECT_EQ(result.notes, std::vector<std::string>{"processes capped"});
    std::size_t plain = 0;
    bool childKept = false;
    for (const Finding& f : findings) {
      EXPECT_EQ(f.module, "processes");
      if (f.matchKey == childName) {
        childKept = true;
        EXPECT_EQ(f.detail.rfind(childName + " " + toUtf8(child_.path) + " started ", 0), 0u) << f.detail;
      } else {
        ++plain;
      }
    }
    // With cap 2, if the child is among the first two entries, 2 findings remain and 1 is plain;
    // if not, it is appended, making 3 findings with 2 plain.
    if (c.flagged) {
      EXPECT_TRUE(childKept);
      // The child fills one of the first slots or comes on top of them.
      EXPECT_EQ(plain, childKept && findings.size() <= c.cap ? c.cap - 1 : c.cap);
    } else {
      // With no flag, the list is cut at exactly the cap.
      EXPECT_EQ(findings.size(), c.cap);
    }
  }
}

TEST(CollectProcesses, StopIsPolledPerProcess) {
  struct Case {
    const char* name;
    int trueAfter;  // polls answered false before the first true
  };
  const Case cases[] = {{"before the first process", 0}, {"after two", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0;
    // Answers false trueAfter times, then true; polls counts every call. With trueAfter 2: false,
    // false, true gives 3 polls and 2 findings.
    const StopPredicate stop = [&polls, &c] { return polls++ >= c.trueAfter; };
    std::vector<Finding> findings;
    PhaseResult result;
    EXPECT_FALSE(collectProcesses(findings, stop, nullptr, result));
    // One poll before each process is added, plus the poll that stops the listing.
    EXPECT_EQ(polls, c.trueAfter + 1);
    EXPECT_EQ(findings.size(), static_cast<std::size_t>(c.trueAfter));
    EXPECT_TRUE(result.notes.empty());
  }
}

// An entry a rule names is in the findings the moment it is listed: a stop
// that fails (out of memory, or any error) at its first ask after it leaves
// it there for rule application. The rule names the first process listed.
TEST(CollectProcesses, AFlaggedProcessIsKeptWhenTheStopFailsAfterIt) {
  std::vector<Finding> all;
  PhaseResult plain;
  // An unstopped, unflagged run supplies the name of the first process listed, which the rule then
  // names.
  ASSERT_TRUE(collectProcesses(all, nullptr, nullptr, plain));
  ASSERT_GE(all.size(), 2u);
  const std::string firstName = all.front().matchKey;
  rules::RuleSet ruleSet;
  ruleSet.rules = {rules::Rule{"first", "process_name", "high", "First process", firstName}};
  const auto isFirst = [&firstName](const Finding& f) { return f.matchKey == firstName; };
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "std::bad_alloc" : "std::runtime_error");
    std::vector<Finding> findings;
    PhaseResult result;
    const StopPredicate failing = test_files::stopFailingOnce(
        [&] { return std::any_of(findings.begin(), findings.end(), isFirst); }, outOfMemory);
    // endsInFailure checks that the call ends in the kind of exception chosen by outOfMemory.
    EXPECT_TRUE(test_files::endsInFailure(
        [&] { collectProcesses(findings, failing, flaggedByRules(ruleSet, "process_name"), result); }, outOfMemory));
    // The thrown stop leaves exactly one entry for the flagged process in the findings.
    ASSERT_EQ(std::count_if(findings.begin(), findings.end(), isFirst), 1);
    // Rule application on the partial list still matches that entry to the rule "first".
    const std::vector<Finding> matches = rules::applyNameRules(ruleSet, findings);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].ruleId, "first");
  }
}

}  // namespace

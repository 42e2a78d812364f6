/*
 * Tests the phase that turns each file entry of the user's Recent folder into a finding. It runs
 * against the real folder, a folder flooded past the cap, a locator that never answers, and Recent
 * locations redirected through the registry. Files are planted under a per-process name prefix,
 * and findings are picked out by that prefix, so unrelated entries already in the real folder do
 * not change the counts. The RecentFlood fixture fills the folder once per suite, and both of its
 * tests share that static state. RecentFolderRedirect changes registry values for one test and
 * restores them in TearDown.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collectors/phases.h"
#include "collectors/folder_listing.h"
#include "collectors/recent_files.h"
#include "collectors/registry_fixture.h"
#include "rules/rule_application.h"
#include "rules/rule_set.h"
#include "foundation/text_utils.h"
#include "foundation/worker_lane.h"
#include "support/blocked_workers.h"
#include "support/failing_stop.h"
#include "support/temp_files.h"

namespace {

// Gives an empty string when the known folder cannot be located. The path is copied into the
// returned wstring before CoTaskMemFree releases it, and the free runs on both branches.
std::wstring recentFolder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Recent, 0, nullptr, &path);
  std::wstring folder = SUCCEEDED(hr) ? path : L"";
  CoTaskMemFree(path);
  return folder;
}

// rfind(prefix, 0) == 0 is a starts-with test, because the search may only begin at position 0.
// The returned pointers point into findings, so they stay valid only while that vector is neither
// changed nor destroyed.
std::vector<const Finding*> withKeyPrefix(const std::vector<Finding>& findings, const std::string& prefix) {
  std::vector<const Finding*> out;
  for (const Finding& f : findings) {
    if (f.matchKey.rfind(prefix, 0) == 0) out.push_back(&f);
  }
  return out;
}

// A file of `size` bytes that occupies no disk space where sparse files exist.
void writeSparseFile(const std::wstring& path, std::uint64_t size) {
  // CREATE_ALWAYS truncates a file left over from an earlier run, so the size always starts from
  // zero.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // ASSERT in a void helper returns only from this helper, not from the calling test.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  // The result is ignored, so the length check below still runs where the file system refuses the
  // sparse flag.
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);  // best effort
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // Moving the file pointer to size and calling SetEndOfFile sets the length without writing any
  // data, and && skips SetEndOfFile if the seek fails. The handle is closed before the assertion,
  // so a failure here does not leave it open.
  const BOOL ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  ASSERT_TRUE(ok);
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. On
// failure the zeroed structure comes back.
WIN32_FILE_ATTRIBUTE_DATA attributesOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data;
}

TEST(RecentFileFinding, KeepsTheListedSizeAndLeavesZeroCreationEmpty) {
  ListedEntry entry;
  entry.name = L"big \u00e4.lnk";
  // 5 GiB is larger than a 32-bit DWORD can hold, so this checks that the 64-bit size reaches the
  // evidence unchanged.
  entry.size = 5368709120ull;
  entry.lastWrite.dwHighDateTime = 0x01d5c119;
  entry.lastWrite.dwLowDateTime = 0x4b2b74e0;  // 2020-01-02T03:04:05.678Z

  // The folder and the name are joined with one backslash into evidence.path. Every string field
  // of the finding comes out as UTF-8.
  const Finding f = recentFileFinding(L"C:\\Users\\p\\Recent", entry);
  EXPECT_EQ(f.severity, "clean");
  EXPECT_EQ(f.module, "recent_files");
  EXPECT_EQ(f.matchKey, "big \xC3\xA4.lnk");
  EXPECT_TRUE(f.ruleId.empty());
  // The detail still shows what a zero time converts to; the evidence leaves it out.
  EXPECT_EQ(f.detail, "big \xC3\xA4.lnk modified 2020-01-02T03:04:05.678Z created 1601-01-01T00:00:00.000Z");
  // A listed entry is not marked present. The findings that rule application makes in the flood
  // test are, and only those carry a hash.
  EXPECT_FALSE(f.evidence.present);
  EXPECT_EQ(f.evidence.path, "C:\\Users\\p\\Recent\\big \xC3\xA4.lnk");
  EXPECT_EQ(f.evidence.name, "big \xC3\xA4.lnk");
  EXPECT_EQ(f.evidence.sizeBytes, 5368709120ull);
  EXPECT_EQ(f.evidence.modifiedAt, "2020-01-02T03:04:05.678Z");
  EXPECT_EQ(f.evidence.createdAt, "");
  EXPECT_EQ(f.evidence.sha256, "");  // nothing is hashed here
  EXPECT_EQ(f.evidence.skipped, "");
}

TEST(CollectRecentFiles, ReportsFileEntriesAndSkipsSubfolders) {
  const std::wstring folder = recentFolder();
  ASSERT_FALSE(folder.empty());
  // The process id in the prefix keeps parallel runs apart and keeps real Recent entries out of
  // the counts.
  const std::wstring prefix = L"dravik-recent-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  const std::wstring small = prefix + L"notes.txt.lnk";
  const std::wstring accented = prefix + L"\u00e4rger.lnk";
  const std::wstring big = prefix + L"big.lnk";
  const std::wstring sub = prefix + L"subfolder";
  test_files::writeFile(folder + L"\\" + small, "shortcut");
  test_files::writeFile(folder + L"\\" + accented, "");
  writeSparseFile(folder + L"\\" + big, 5368709120ull);
  ASSERT_TRUE(CreateDirectoryW((folder + L"\\" + sub).c_str(), nullptr));
  // This file sits inside the subfolder, so a finding for it would show that the phase descended
  // into subfolders.
  test_files::writeFile(folder + L"\\" + sub + L"\\" + prefix + L"inner.lnk", "x");

  std::vector<Finding> findings;
  PhaseResult result;
  // With no stop and no flag test, only the default cap can end the listing.
  const bool listed = collectRecentFiles(findings, nullptr, nullptr, result);

  EXPECT_TRUE(listed);
  const std::vector<const Finding*> ours = withKeyPrefix(findings, toUtf8(prefix));
  EXPECT_EQ(ours.size(), 3u);  // not the subfolder, not what it holds
  // "shortcut" is 8 bytes, the accented file is empty, and the sparse file reports its full
  // logical length.
  const std::pair<std::wstring, std::uint64_t> expected[] = {{small, 8}, {accented, 0}, {big, 5368709120ull}};
  for (const auto& e : expected) {
    const std::string name = toUtf8(e.first);
    const Finding* f = nullptr;
    for (const Finding* candidate : ours) {
      if (candidate->matchKey == name) f = candidate;
    }
    ASSERT_NE(f, nullptr) << name;
    // The expected times are read back from the file system and converted with the same
    // fileTimeIso the phase uses, so both sides format identically.
    const WIN32_FILE_ATTRIBUTE_DATA data = attributesOf(folder + L"\\" + e.first);
    const std::string modified = fileTimeIso(&data.ftLastWriteTime);
    const std::string created = fileTimeIso(&data.ftCreationTime);
    EXPECT_EQ(f->severity, "clean");
    EXPECT_EQ(f->module, "recent_files");
    EXPECT_TRUE(f->ruleId.empty());
    EXPECT_EQ(f->detail, name + " modified " + modified + " created " + created);
    EXPECT_FALSE(f->evidence.present);
    EXPECT_EQ(f->evidence.path, toUtf8(folder + L"\\" + e.first));
    EXPECT_EQ(f->evidence.name, name);
    EXPECT_EQ(f->evidence.sizeBytes, e.second);
    EXPECT_EQ(f->evidence.modifiedAt, modified);
    EXPECT_EQ(f->evidence.createdAt, created);
    EXPECT_EQ(f->evidence.sha256, "");
  }

  // The inner file goes before the subfolder because RemoveDirectoryW removes only an empty
  // directory.
  DeleteFileW((folder + L"\\" + small).c_str());
  DeleteFileW((folder + L"\\" + accented).c_str());
  DeleteFileW((folder + L"\\" + big).c_str());
  DeleteFileW((folder + L"\\" + sub + L"\\" + prefix + L"inner.lnk").c_str());
  RemoveDirectoryW((folder + L"\\" + sub).c_str());
}

// The file entries of `folder` in the order a listing gives them.
std::vector<std::string> listedFileNames(const std::wstring& folder) {
  // Keeps the same entries the phase reports: directories, including "." and "..", are dropped. An
  // empty vector comes back if the folder cannot be opened. Entries keep whatever order the file
  // system returns.
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(toUtf8(entry.cFileName));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

// A flood of the real Recent folder, made once for the suite: a thousand
// entries more than the cap, with names a rule flags created among them.
// Listings come sorted by name on NTFS (and here), so the flagged names sort
// after the plain ones to land past the cap.
class RecentFlood : public ::testing::Test {
 protected:
  // A thousand entries past the cap, so flagged names can land beyond it.
  static constexpr int plainCount = static_cast<int>(recentFilesCap) + 1000;
  static constexpr int flaggedEvery = 120;  // 50 flagged names in all

  // Runs once for both tests of the fixture.
  static void SetUpTestSuite() {
    folder_ = recentFolder();
    prefix_ = L"dravik-flood-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    // Flagged files are created interleaved with plain ones. "x-flagged-" sorts after "plain-"
    // because 'x' follows 'p', so a name-sorted listing puts every flagged entry after every plain
    // one.
    for (int i = 0; i < plainCount; ++i) {
      create(prefix_ + L"plain-" + std::to_wstring(i) + L".lnk");
      if (i % flaggedEvery == 0) create(prefix_ + L"x-flagged-" + std::to_wstring(i) + L".lnk");
    }
  }
  // Deletes only paths that create recorded, so files the suite did not make are left alone.
  static void TearDownTestSuite() {
    for (const std::wstring& path : created_) DeleteFileW(path.c_str());
    created_.clear();
  }
  static void create(const std::wstring& name) {
    const std::wstring path = folder_ + L"\\" + name;
    // CREATE_NEW fails on an existing name. Such a file is neither recorded nor deleted, and the
    // count check in SetUp then fails.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    CloseHandle(file);
    created_.push_back(path);
  }

  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    // Expects plainCount plain files plus ceil(plainCount / flaggedEvery) flagged ones. The (n + k
    // - 1) / k ceiling matches indices 0, 120, 240, …; for n = 241 and k = 120 it gives 3.
    ASSERT_EQ(created_.size(), static_cast<std::size_t>(plainCount + (plainCount + flaggedEvery - 1) / flaggedEvery));
  }

  // The process_name rule uses a "*" pattern. It must not flag any file, because flaggedByRules
  // selects rules by the "filename_term" type.
  static rules::RuleSet floodRules() {
    rules::RuleSet ruleSet;
    const std::string flagged = toUtf8(prefix_) + "x-flagged-*";
    ruleSet.rules = {rules::Rule{"files", "filename_term", "high", "flagged file", flagged},
                     rules::Rule{"procs", "process_name", "high", "not for files", "*"}};
    return ruleSet;
  }
  // The same starts-with test as the glob in floodRules, without the wildcard.
  bool isFlagged(const std::string& name) const { return name.rfind(toUtf8(prefix_) + "x-flagged-", 0) == 0; }

  // Static members, so SetUpTestSuite and every test of the fixture see one folder, one prefix and
  // one list of created paths.
  static std::wstring folder_;
  static std::wstring prefix_;
  static std::vector<std::wstring> created_;
};

std::wstring RecentFlood::folder_;
std::wstring RecentFlood::prefix_;
std::vector<std::wstring> RecentFlood::created_;

std::vector<std::string> matchKeys(const std::vector<Finding>& findings) {
  std::vector<std::string> keys;
  for (const Finding& f : findings) keys.push_back(f.matchKey);
  return keys;
}

TEST_F(RecentFlood, CapKeepsFlaggedEntriesAndTheirRuleMatches) {
  const rules::RuleSet ruleSet = floodRules();
  // Builds the name test from the rules of type filename_term only.
  const NameFlagged flagged = flaggedByRules(ruleSet, "filename_term");

  // The phase lists in the same order: every entry before the cap, and the
  // flagged ones after it.
  const std::vector<std::string> listed = listedFileNames(folder_);
  std::vector<std::string> expected;
  std::size_t flaggedPastCap = 0;
  // Builds the expected keys: the first recentFilesCap entries in listing order, then only the
  // flagged entries that follow.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i < recentFilesCap) {
      expected.push_back(listed[i]);
    } else if (isFlagged(listed[i])) {
      expected.push_back(listed[i]);
      ++flaggedPastCap;
    }
  }
  // If the listing happened to put every flagged name before the cap, this test would not exercise
  // the cap, so at least one flagged entry must lie past it.
  ASSERT_GT(flaggedPastCap, 0u) << "no flagged entry lies past the cap in this listing";

  std::vector<Finding> capped;
  PhaseResult cappedResult;
  EXPECT_TRUE(collectRecentFiles(capped, nullptr, flagged, cappedResult));
  EXPECT_EQ(cappedResult.notes, std::vector<std::string>{"recent files capped"});
  EXPECT_EQ(matchKeys(capped), expected);
  for (const Finding& f : capped) EXPECT_EQ(f.module, "recent_files");

  std::vector<Finding> whole;
  PhaseResult wholeResult;
  // The largest size_t as the cap lets every entry through, so no capped note is written.
  EXPECT_TRUE(collectRecentFiles(whole, nullptr, flagged, wholeResult, std::numeric_limits<std::size_t>::max()));
  EXPECT_TRUE(wholeResult.notes.empty());
  EXPECT_EQ(whole.size(), listed.size());

  // Rule application finds the same matches in both lists.
  const std::vector<Finding> fromCapped = rules::applyNameRules(ruleSet, capped);
  const std::vector<Finding> fromWhole = rules::applyNameRules(ruleSet, whole);
  ASSERT_EQ(fromCapped.size(), static_cast<std::size_t>((plainCount + flaggedEvery - 1) / flaggedEvery));
  ASSERT_EQ(fromCapped.size(), fromWhole.size());
  for (std::size_t i = 0; i < fromCapped.size(); ++i) {
    EXPECT_EQ(fromCapped[i].ruleId, "files");
    EXPECT_EQ(fromCapped[i].ruleId, fromWhole[i].ruleId);
    EXPECT_EQ(fromCapped[i].evidence.path, fromWhole[i].evidence.path);
    // The matches are read from disk by rule application, so equal hashes show that both lists
    // point at the same files.
    EXPECT_EQ(fromCapped[i].evidence.sha256, fromWhole[i].evidence.sha256);
    EXPECT_TRUE(fromCapped[i].evidence.present);
  }

  // Without a flag test the cap alone decides.
  std::vector<Finding> plain;
  PhaseResult plainResult;
  EXPECT_TRUE(collectRecentFiles(plain, nullptr, nullptr, plainResult));
  // Exactly the cap. One more entry would have been let through only by a flag test, and there is
  // none.
  EXPECT_EQ(plain.size(), recentFilesCap);
  EXPECT_EQ(plainResult.notes, std::vector<std::string>{"recent files capped"});
}

TEST_F(RecentFlood, StopEndsTheListingAtOnce) {
  const std::vector<std::string> listed = listedFileNames(folder_);
  struct Case {
    const char* name;
    int trueAfter;  // polls answered false before the first true
  };
  const Case cases[] = {{"before the first entry", 0}, {"mid-listing", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0;
    // Answers false trueAfter times and true on the next poll; polls counts every ask.
    const StopPredicate stop = [&polls, &c] { return polls++ >= c.trueAfter; };
    std::vector<Finding> findings;
    PhaseResult result;
    // A stopped listing returns false.
    EXPECT_FALSE(collectRecentFiles(findings, stop, flaggedByRules(floodRules(), "filename_term"), result));
    EXPECT_EQ(polls, c.trueAfter + 1) << "polled after it answered true";
    // One poll per entry ("." and ".." included), and one per wait while the
    // listing has nothing new: at most that many files, the first ones.
    EXPECT_LE(findings.size(), static_cast<std::size_t>(c.trueAfter));
    // Whatever was reported is a prefix of the listing, in the same order.
    for (std::size_t i = 0; i < findings.size(); ++i) EXPECT_EQ(findings[i].matchKey, listed[i]);
    // A stop is not a cap, so no capped note is written.
    EXPECT_TRUE(result.notes.empty());
  }
}

// An entry a rule names is in the findings the moment it is listed: a stop
// that fails (out of memory, or any error) at its first ask after one leaves
// it there for rule application. Two are planted, so that one is always
// listed before the stop is asked again.
TEST(CollectRecentFiles, AFlaggedEntryIsKeptWhenTheStopFailsAfterIt) {
  const std::wstring folder = recentFolder();
  ASSERT_FALSE(folder.empty());
  // A separate prefix from the flood suite keeps these two files out of its counts.
  const std::wstring prefix = L"dravik-keep-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  const std::vector<std::wstring> planted = {folder + L"\\" + prefix + L"a.lnk", folder + L"\\" + prefix + L"b.lnk"};
  for (const std::wstring& path : planted) test_files::writeFile(path, "shortcut");
  rules::RuleSet ruleSet;
  ruleSet.rules = {rules::Rule{"kept", "filename_term", "high", "Planted", toUtf8(prefix) + "*"}};
  // Starts-with test on the UTF-8 prefix, the same one the rule's glob encodes.
  const auto isPlanted = [&prefix](const Finding& f) { return f.matchKey.rfind(toUtf8(prefix), 0) == 0; };
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "std::bad_alloc" : "std::runtime_error");
    std::vector<Finding> findings;
    PhaseResult result;
    // Builds a stop that throws once its condition holds, here once a planted entry is in
    // findings. It throws std::bad_alloc when outOfMemory is set and std::runtime_error otherwise,
    // as the trace names show.
    const StopPredicate failing = test_files::stopFailingOnce(
        [&] { return std::any_of(findings.begin(), findings.end(), isPlanted); }, outOfMemory);
    // The collection must end by that exception, not by returning.
    EXPECT_TRUE(test_files::endsInFailure(
        [&] { collectRecentFiles(findings, failing, flaggedByRules(ruleSet, "filename_term"), result); }, outOfMemory));
    // The throw comes at the first ask after the first planted entry is listed, so exactly one
    // planted finding is present.
    ASSERT_EQ(std::count_if(findings.begin(), findings.end(), isPlanted), 1);
    const std::vector<Finding> matches = rules::applyNameRules(ruleSet, findings);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].ruleId, "kept");
    // A SHA-256 hex digest is 64 characters. If it is missing, skipped gives the reason.
    EXPECT_EQ(matches[0].evidence.sha256.size(), 64u) << matches[0].evidence.skipped;
  }
  for (const std::wstring& path : planted) DeleteFileW(path.c_str());
}

// A Recent folder moved to a share that never answers holds the phase only
// until its stop: locating (and listing) it happens on a thread of its own,
// which is left blocked.
TEST(CollectRecentFiles, AFolderThatNeverAnswersIsGivenUpAtTheStop) {
  // The gate is shared with the locator's thread, so it stays alive even if that thread outlives
  // this test.
  const auto gate = std::make_shared<test_files::Gate>();
  const RecentFolderLocator neverAnswers = [gate] {
    gate->wait();
    return std::wstring();
  };
  // Settles any blocked workers from earlier tests, so the count of one below belongs to this test
  // alone.
  ASSERT_TRUE(test_files::settleBlockedWorkers());
  const auto start = std::chrono::steady_clock::now();
  const auto giveUpAt = start + std::chrono::milliseconds(300);
  std::vector<Finding> findings;
  PhaseResult result;
  EXPECT_FALSE(collectRecentFilesFrom(neverAnswers, findings,
                                      [giveUpAt] { return std::chrono::steady_clock::now() >= giveUpAt; }, nullptr,
                                      result, recentFilesCap));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The phase waits until the stop turns true at 300 ms. The upper bound of 1500 ms leaves room
  // for scheduling but shows the phase did not wait for the locator.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  EXPECT_TRUE(findings.empty());
  EXPECT_TRUE(result.notes.empty());
  // The locator's thread is still blocked in gate->wait() and is counted as a blocked worker.
  EXPECT_EQ(blockedWorkers(), 1u);
  // Releasing the gate lets that thread end, so later tests start with no blocked worker.
  gate->release();
  EXPECT_TRUE(test_files::settleBlockedWorkers());
}

// A folder whose path is longer than any real one: every finding would
// carry it.
TEST(CollectRecentFiles, AFolderPathPastTheLimitIsNotListed) {
  // "C:\" plus recentFolderMaxChars letters is three characters over the limit.
  const std::wstring longFolder = L"C:\\" + std::wstring(recentFolderMaxChars, L'a');
  std::vector<Finding> findings;
  PhaseResult result;
  EXPECT_FALSE(collectRecentFilesFrom([longFolder] { return longFolder; }, findings, nullptr, nullptr, result,
                                      recentFilesCap));
  // The only finding is the review finding whose error names the limit. No entry is listed.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].error, "Recent folder path longer than " + std::to_string(recentFolderMaxChars) + " characters");
  EXPECT_EQ(findings[0].severity, "review");
}

// Points the user's Recent folder elsewhere for one test and puts the
// original registry values back afterwards (Windows may write the located
// folder to Shell Folders as well).
class RecentFolderRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = recentFolder();
    ASSERT_FALSE(original_.empty());
    // Each ScopedValue takes one value under HKEY_CURRENT_USER and puts it back when destroyed.
    userShell_.emplace(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                       L"Recent");
    // Shell Folders is held but never set here, so whatever Windows writes to it while locating
    // the folder is put back as well.
    shell_.emplace(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                   L"Recent");
  }
  void TearDown() override {
    // Resetting the optionals destroys both ScopedValues, which restores the registry before the
    // check below.
    userShell_.reset();
    shell_.reset();
    EXPECT_EQ(recentFolder(), original_) << "the Recent folder was not put back";
  }

  // Only User Shell Folders is written. That is the value the located path is checked against in
  // the tests.
  void redirectTo(const std::wstring& folder) { userShell_->setText(folder); }

  std::wstring original_;
  std::optional<registry_fixture::ScopedValue> userShell_;
  std::optional<registry_fixture::ScopedValue> shell_;
};

TEST_F(RecentFolderRedirect, FolderWithOnlySubfoldersGivesNoFinding) {
  const std::wstring dir = test_files::makeTempDir(L"recent-subfolders");
  ASSERT_TRUE(CreateDirectoryW((dir + L"\\one").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((dir + L"\\two").c_str(), nullptr));
  test_files::writeFile(dir + L"\\one\\inside.lnk", "x");
  redirectTo(dir);
  // Confirms the redirect took effect before collecting.
  ASSERT_EQ(recentFolder(), dir);

  std::vector<Finding> findings;
  PhaseResult result;
  EXPECT_TRUE(collectRecentFiles(findings, nullptr, nullptr, result));
  // Subfolders are skipped without an error, so an entry-less folder returns true with nothing
  // reported.
  EXPECT_TRUE(findings.empty());

  test_files::removeTree(dir);
}

TEST_F(RecentFolderRedirect, MissingFolderGivesReviewFinding) {
  const std::wstring dir = test_files::makeTempDir(L"recent-missing");
  redirectTo(dir + L"\\not-there");

  std::vector<Finding> findings;
  PhaseResult result;
  // A folder that cannot be located gives false and one review finding. Its detail is "could not
  // read: " followed by the error, and its matchKey is empty.
  EXPECT_FALSE(collectRecentFiles(findings, nullptr, nullptr, result));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].severity, "review");
  EXPECT_EQ(findings[0].module, "recent_files");
  EXPECT_EQ(findings[0].error, "SHGetKnownFolderPath(Recent) failed");
  EXPECT_EQ(findings[0].detail, "could not read: SHGetKnownFolderPath(Recent) failed");
  EXPECT_TRUE(findings[0].matchKey.empty());

  test_files::removeTree(dir);
}

// Located but not listable: the Recent entry names a file, not a folder.
TEST_F(RecentFolderRedirect, UnlistableFolderGivesFindFirstFileError) {
  const std::wstring dir = test_files::makeTempDir(L"recent-unlistable");
  test_files::writeFile(dir + L"\\plain-file", "x");
  redirectTo(dir + L"\\plain-file");
  // Where locating fails for a file path, the listing case cannot be reached, so the test is
  // skipped.
  if (recentFolder().empty()) {
    test_files::removeTree(dir);
    GTEST_SKIP() << "a Recent folder that is a file is not located here";
  }

  std::vector<Finding> findings;
  PhaseResult result;
  EXPECT_FALSE(collectRecentFiles(findings, nullptr, nullptr, result));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].severity, "review");
  EXPECT_EQ(findings[0].module, "recent_files");
  EXPECT_EQ(findings[0].error.rfind("FindFirstFile failed 0x", 0), 0u) << findings[0].error;
  // The prefix is followed by exactly eight hex digits, the error code.
  EXPECT_EQ(findings[0].error.size(), std::string("FindFirstFile failed 0x").size() + 8) << findings[0].error;
  EXPECT_EQ(findings[0].detail, "could not read: " + findings[0].error);

  test_files::removeTree(dir);
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/failing_stop.h"
#include "collectors/phases.h"
#include "collectors/system_files.h"
#include "foundation/file_paths.h"
#include "foundation/path_kinds.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "support/temp_files.h"

namespace {

rules::NameMatcher matcherFor(const std::vector<std::string>& patterns, std::uint64_t cap = rules::ruleHitCap) {
  rules::RuleSet ruleSet;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    ruleSet.rules.push_back(rules::Rule{"r" + std::to_string(i + 1), "filename_term", i == 0 ? "high" : "medium",
                                        "Rule " + std::to_string(i + 1), patterns[i]});
  }
  return rules::NameMatcher(ruleSet, "filename_term", cap, rules::MatchMode::glob);
}

TEST(MatchedFileDetail, NamesWhatIsMissingAndCutsOnCharacterBoundary) {
  EXPECT_EQ(matchedFileDetail("C:\\a.exe", "12", "2020-01-02T03:04:05.678Z"),
            "C:\\a.exe 12 bytes modified 2020-01-02T03:04:05.678Z");
  EXPECT_EQ(matchedFileDetail("C:\\a.exe", "", ""), "C:\\a.exe size unavailable modified unavailable");
  EXPECT_EQ(matchedFileDetail("C:\\a.exe", "0", ""), "C:\\a.exe 0 bytes modified unavailable");

  std::string longPath = "C:\\";
  while (longPath.size() < 5000) longPath += "\xC3\xA4";  // two-byte letters from an odd offset
  const std::string cut = matchedFileDetail(longPath, "1", "t");
  EXPECT_EQ(cut.size(), 4095u);
  EXPECT_EQ(cut, longPath.substr(0, 4095));
}

// A fixture tree:  root\one.dvk  root\plain.txt  root\sub\two.dvk
// root\sub\deeper\three.DVK  root\empty\   (four files, three matches)
std::wstring makeTree(const wchar_t* prefix) {
  const std::wstring root = test_files::makeTempDir(prefix);
  CreateDirectoryW((root + L"\\sub").c_str(), nullptr);
  CreateDirectoryW((root + L"\\sub\\deeper").c_str(), nullptr);
  CreateDirectoryW((root + L"\\empty").c_str(), nullptr);
  test_files::writeFile(root + L"\\one.dvk", "1");
  test_files::writeFile(root + L"\\plain.txt", "plain");
  test_files::writeFile(root + L"\\sub\\two.dvk", "22");
  test_files::writeFile(root + L"\\sub\\deeper\\three.DVK", "333");
  return root;
}

const Finding* findingWithPath(const std::vector<Finding>& findings, const std::string& path,
                               const std::string& ruleId) {
  for (const Finding& f : findings) {
    if (f.evidence.path == path && f.ruleId == ruleId) return &f;
  }
  return nullptr;
}

TEST(WalkDirectory, CountsEveryFileAndReportsEachMatchWithEvidence) {
  const std::wstring root = makeTree(L"walk-tree");
  for (const std::wstring& start : {root, root + L"\\"}) {
    rules::NameMatcher matcher = matcherFor({"*.dvk", "t*"});
    std::vector<Finding> findings;
    std::uint64_t files = 0;
    int stops = 0;
    EXPECT_TRUE(walkDirectory(start, matcher, findings, files, [&] { return ++stops, false; }));
    EXPECT_EQ(files, 4u);
    // Entries: the root's six, sub's four, deeper's three and empty's two,
    // each listing with its "." and "..".
    EXPECT_EQ(stops, 4 + 15 + 3) << "once per folder, once per entry and once per matched file, whatever its hits";
    ASSERT_EQ(findings.size(), 5u);  // two.dvk and three.DVK hit both rules

    const std::string two = toUtf8(root + L"\\sub\\two.dvk");
    const Finding* byFirst = findingWithPath(findings, two, "r1");
    const Finding* bySecond = findingWithPath(findings, two, "r2");
    ASSERT_NE(byFirst, nullptr);
    ASSERT_NE(bySecond, nullptr);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW((root + L"\\sub\\two.dvk").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(byFirst->detail, two + " 2 bytes modified " + fileTimeIso(&data.ftLastWriteTime));
    EXPECT_EQ(bySecond->detail, byFirst->detail);
    for (const Finding* f : {byFirst, bySecond}) {
      EXPECT_EQ(f->module, "system_files");
      EXPECT_TRUE(f->evidence.present);
      EXPECT_EQ(f->evidence.name, "two.dvk");
      EXPECT_EQ(f->evidence.sizeBytes, 2u);
      EXPECT_EQ(f->evidence.sha256, sha256File(root + L"\\sub\\two.dvk").hex);
      EXPECT_FALSE(f->evidence.createdAt.empty());
    }
    EXPECT_EQ(byFirst->severity, "high");
    EXPECT_EQ(bySecond->severity, "medium");
    EXPECT_NE(findingWithPath(findings, toUtf8(root + L"\\sub\\deeper\\three.DVK"), "r1"), nullptr);
    EXPECT_NE(findingWithPath(findings, toUtf8(root + L"\\one.dvk"), "r1"), nullptr);
  }
  test_files::removeTree(root);
}

// Windows (and Wine) list a folder's names in order, ignoring case, and the
// walk enters a folder where its listing meets it. In the tree of makeTree
// the asks go: the root; ".", "..", "empty"; before entering empty; its "."
// and ".."; "one.dvk", "plain.txt", the hash of plain.txt; "sub"; before
// entering sub; ...
TEST(WalkDirectory, StopPredicateEndsTheWalkBeforeTheNextFolder) {
  const std::wstring root = makeTree(L"walk-stop");
  rules::NameMatcher matcher = matcherFor({"*.txt"});
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  int calls = 0;
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [&] { return ++calls > 11; }));
  EXPECT_EQ(calls, 12) << "true before entering sub";
  EXPECT_EQ(files, 2u) << "sub was not listed";
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence.name, "plain.txt");
  EXPECT_EQ(findings[0].evidence.sha256, sha256File(root + L"\\plain.txt").hex);

  // True before entering empty: nothing after it is listed.
  files = 0;
  findings.clear();
  calls = 0;
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [&] { return ++calls > 4; }));
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(findings.empty());

  files = 0;
  findings.clear();
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [] { return true; }));
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(findings.empty());
  test_files::removeTree(root);
}

// Once the deadline has passed no further file is opened: the match met
// then keeps its rule and the size and time its listing gave, without
// evidence, and the walk ends.
TEST(WalkDirectory, StopBeforeAHashReportsTheMatchUnopenedAndEnds) {
  const std::wstring root = test_files::makeTempDir(L"walk-stop-hash");
  test_files::writeFile(root + L"\\one.dvk", "1");
  rules::NameMatcher matcher = matcherFor({"*.dvk", "o*"});
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  int calls = 0;
  // Before the folder, ".", ".." and one.dvk; then before its hash.
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [&] { return ++calls > 4; }));
  EXPECT_EQ(calls, 5) << "the stop is not asked again";
  EXPECT_EQ(files, 1u);
  ASSERT_EQ(findings.size(), 2u) << "one.dvk, both of its hits";
  const std::wstring one = root + L"\\one.dvk";
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(one.c_str(), GetFileExInfoStandard, &data));
  for (const Finding& f : findings) {
    EXPECT_EQ(f.detail, toUtf8(one) + " 1 bytes modified " + fileTimeIso(&data.ftLastWriteTime));
    EXPECT_FALSE(f.evidence.present);
  }
  EXPECT_EQ(findings[0].ruleId, "r1");
  EXPECT_EQ(findings[1].ruleId, "r2");
  test_files::removeTree(root);
}

// A folder of many entries is not listed to its end once the deadline has
// passed: the stop is asked before every entry, and the walk ends at the
// entry where it turned true.
TEST(WalkDirectory, LongListingAsksTheStopBeforeEveryEntry) {
  const std::wstring root = test_files::makeTempDir(L"walk-long");
  const int count = 300;
  for (int i = 0; i < count; ++i) test_files::writeFile(root + L"\\f" + std::to_wstring(i), "");
  rules::NameMatcher matcher = matcherFor({"*.dvk"});
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  int calls = 0;
  EXPECT_TRUE(walkDirectory(root, matcher, findings, files, [&] { return ++calls, false; }));
  EXPECT_EQ(files, static_cast<std::uint64_t>(count));
  EXPECT_EQ(calls, 1 + 2 + count) << "the folder, then each entry with . and ..";

  // True from the ask before the 103rd entry on: the 100 files after . and
  // .. were counted, no more.
  calls = 0;
  files = 0;
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [&] { return ++calls > 1 + 102; }));
  EXPECT_EQ(calls, 1 + 103) << "not asked again";
  EXPECT_EQ(files, 100u);
  test_files::removeTree(root);
}

// The walk's order, as a folder-by-folder listing gives it: each entry as
// it is listed, a subfolder walked to its end where it is met.
void listInWalkOrder(const std::wstring& folder, std::vector<std::string>& files) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      listInWalkOrder(folder + L"\\" + name, files);
    } else {
      files.push_back(toUtf8(folder + L"\\" + name));
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

// Six levels, two or three subfolders in each (names of different lengths,
// so a parent's path that came back too long or too short would show), a
// file in every folder: the walk, which keeps each open folder's path as a
// length of one shared path, meets them in the listing's order, under their
// full paths.
TEST(WalkDirectory, DeepWideTreeIsWalkedInOrderUnderItsFullPaths) {
  const std::wstring root = test_files::makeTempDir(L"walk-order");
  std::vector<std::wstring> level{root};
  for (int depth = 0; depth < 6; ++depth) {
    std::vector<std::wstring> below;
    for (std::size_t i = 0; i < level.size(); ++i) {
      test_files::writeFile(level[i] + L"\\f" + std::to_wstring(depth) + L".dvk", "x");
      if (depth == 5) continue;
      const std::vector<std::wstring> names =
          i % 2 ? std::vector<std::wstring>{L"a", L"subfolder-b"} : std::vector<std::wstring>{L"cc", L"d", L"eee-e"};
      for (const std::wstring& name : names) {
        below.push_back(level[i] + L"\\" + name);
        ASSERT_TRUE(CreateDirectoryW(below.back().c_str(), nullptr));
      }
    }
    level = below;
  }
  std::vector<std::string> expected;
  listInWalkOrder(root, expected);
  ASSERT_GT(expected.size(), 100u);

  rules::NameMatcher matcher = matcherFor({"*.dvk"}, 1000);
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  EXPECT_TRUE(walkDirectory(root, matcher, findings, files, [] { return false; }));
  EXPECT_EQ(files, expected.size());
  std::vector<std::string> walked;
  for (const Finding& f : findings) {
    EXPECT_TRUE(f.evidence.present) << f.detail;
    walked.push_back(f.evidence.path);
  }
  ASSERT_EQ(walked.size(), expected.size());
  for (std::size_t i = 0; i < walked.size(); ++i) ASSERT_EQ(walked[i], expected[i]) << i;
  test_files::removeTree(root);
}

// Nested folders named "a", each holding f.dvk, from the walk's root down
// `depth` levels, and z.dvk in the root (listed after "a").
struct Chain {
  std::wstring root;
  explicit Chain(const wchar_t* prefix, int depth) : root(test_files::makeTempDir(prefix)) {
    std::wstring folder = root;
    for (int i = 0; i < depth; ++i) {
      folder += L"\\a";
      EXPECT_TRUE(CreateDirectoryW(extendedPath(folder).c_str(), nullptr)) << i;
      test_files::writeFile(extendedPath(folder + L"\\f.dvk"), "f");
    }
    test_files::writeFile(root + L"\\z.dvk", "z");
  }
  ~Chain() { test_files::removeTree(root); }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
};

// A folder deeper than the limit is not entered: the walk lists the chain
// down to it, goes on with what comes after the chain, and says it was cut
// short. Each level costs what one folder costs.
TEST(WalkDirectory, FoldersPastTheDepthLimitAreLeftOutAndTheWalkGoesOn) {
  const Chain chain(L"walk-depth", 6);
  struct Case {
    std::size_t limit;
    bool finished;
    std::uint64_t files;  // the chain's levels listed, and z.dvk
  };
  for (const Case& c : {Case{0, false, 1}, Case{3, false, 4}, Case{5, false, 6}, Case{6, true, 7}}) {
    rules::NameMatcher matcher = matcherFor({"*.dvk"});
    std::vector<Finding> findings;
    std::uint64_t files = 0;
    EXPECT_EQ(walkDirectory(chain.root, matcher, findings, files, [] { return false; }, "system_files", c.limit),
              c.finished)
        << c.limit;
    EXPECT_EQ(files, c.files) << c.limit;
    ASSERT_EQ(findings.size(), c.files) << c.limit;
    EXPECT_EQ(findings.back().evidence.path, toUtf8(chain.root + L"\\z.dvk")) << c.limit;
    EXPECT_EQ(findings.back().evidence.sha256, sha256File(chain.root + L"\\z.dvk").hex) << c.limit;
  }
}

// A chain of 300 nested folders, deeper than any real folder: the walk (by
// its own limit) lists 256 levels below its root and reaches the file after
// the chain. The walk that listed every folder by its whole path spent the
// square of the chain's depth there, and went to its end.
TEST(WalkDirectory, AChainDeeperThanAnyRealFolderIsListedToTheLimit) {
  const Chain chain(L"walk-chain", 300);
  rules::NameMatcher matcher = matcherFor({"*.dvk"}, 1000);
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  int asks = 0;
  EXPECT_FALSE(walkDirectory(chain.root, matcher, findings, files, [&] { return ++asks, false; }));
  EXPECT_EQ(files, walkDepthLimit + 1);
  ASSERT_EQ(findings.size(), walkDepthLimit + 1);
  EXPECT_EQ(findings.back().evidence.path, toUtf8(chain.root + L"\\z.dvk"));
  // "a" is listed before f.dvk: the deepest level's file is met first.
  std::wstring deepest = chain.root;
  for (std::size_t i = 0; i < walkDepthLimit; ++i) deepest += L"\\a";
  EXPECT_EQ(findings[0].evidence.path, truncateUtf8(toUtf8(deepest + L"\\f.dvk"), matchedPathBytes));
  EXPECT_TRUE(findings[0].evidence.present);
  // The root and each level: the ask before entering it, its ".", "..",
  // "a" and f.dvk (z.dvk in the root) and that file's hash. The deepest
  // "a" is asked about but not entered.
  EXPECT_EQ(asks, static_cast<int>(6 * (walkDepthLimit + 1))) << "every ask is for one entry of one level";
}

// A match is in the list from the moment it is met: a stop predicate that
// fails at any later ask (as an exception would end the phase) leaves it
// there, with its module.
TEST(WalkDirectory, AMatchStaysWhenTheStopFailsAtAnyLaterAsk) {
  const std::wstring root = makeTree(L"walk-kept");
  int total = 0;
  {
    rules::NameMatcher matcher = matcherFor({"one.dvk"});
    std::vector<Finding> findings;
    std::uint64_t files = 0;
    ASSERT_TRUE(walkDirectory(root, matcher, findings, files, [&] { return ++total, false; }));
  }
  // The asks: the root, ".", "..", "empty", entering it, its "." and "..",
  // then one.dvk (the match), its hash, and the rest of the tree.
  const int matchAsk = 8;
  for (const StopFailure& failure : stopFailures()) {
    for (int failAt = matchAsk + 1; failAt <= total; ++failAt) {
      rules::NameMatcher matcher = matcherFor({"one.dvk"});
      std::vector<Finding> findings;
      std::uint64_t files = 0;
      int calls = 0;
      const StopPredicate failing = failingAt(failAt, failure, calls);
      EXPECT_ANY_THROW(walkDirectory(root, matcher, findings, files, failing, "temp_files"))
          << failure.name << " " << failAt;
      ASSERT_EQ(findings.size(), 1u) << failure.name << " " << failAt;
      EXPECT_EQ(findings[0].ruleId, "r1");
      EXPECT_EQ(findings[0].module, "temp_files");
      EXPECT_EQ(findings[0].detail.rfind(toUtf8(root + L"\\one.dvk") + " 1 bytes modified ", 0), 0u);
      EXPECT_EQ(findings[0].evidence.present, failAt > matchAsk + 1) << "hashed unless the ask before it failed";
    }
  }
  test_files::removeTree(root);
}

// A match below long folder names is hashed through its whole path; its
// evidence keeps the first 1024 bytes of the path, its detail the first
// 4096.
TEST(WalkDirectory, AMatchBelowLongNamesIsHashedAndItsEvidencePathCut) {
  const std::wstring root = test_files::makeTempDir(L"walk-long");
  std::wstring folder = root;
  for (int i = 0; i < 10; ++i) {
    // Two bytes each in UTF-8 (and Wine keeps a name within 255 bytes).
    folder += L"\\" + std::wstring(120, static_cast<wchar_t>(L'\u00e0' + i));
    ASSERT_TRUE(CreateDirectoryW(extendedPath(folder).c_str(), nullptr));
  }
  const std::wstring file = folder + L"\\m.dvk";
  test_files::writeFile(extendedPath(file), "abc");
  rules::NameMatcher matcher = matcherFor({"*.dvk"});
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  EXPECT_TRUE(walkDirectory(root, matcher, findings, files, [] { return false; }));
  ASSERT_EQ(findings.size(), 1u);
  const std::string path = toUtf8(file);
  ASSERT_GT(path.size(), 2000u);
  EXPECT_EQ(findings[0].evidence.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(findings[0].evidence.path, truncateUtf8(path, matchedPathBytes));
  EXPECT_LE(findings[0].evidence.path.size(), matchedPathBytes);
  EXPECT_EQ(findings[0].detail.rfind(path + " 3 bytes modified ", 0), 0u);
  test_files::removeTree(root);
}

TEST(WalkEntryOf, FollowsOnlyWhatIsNoLinkAndIsHere) {
  constexpr std::uint32_t folder = FILE_ATTRIBUTE_DIRECTORY;
  constexpr std::uint32_t reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr std::uint32_t recallOnOpen = 0x00040000;
  constexpr std::uint32_t recallOnData = 0x00400000;
  constexpr std::uint32_t pinned = 0x00080000;
  constexpr std::uint32_t unpinned = 0x00100000;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    WalkEntry expected;
  };
  const Case cases[] = {
      {"plain folder", folder, 0, WalkEntry::enterFolder},
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, WalkEntry::file},
      {"hidden system folder", folder | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, WalkEntry::enterFolder},
      {"tag of a listing without the reparse attribute is ignored", folder, 0xA000000C, WalkEntry::enterFolder},
      // Links and mounts name another place: never followed, never counted.
      {"junction", folder | reparse, 0xA0000003, WalkEntry::skip},
      {"folder symbolic link", folder | reparse, 0xA000000C, WalkEntry::skip},
      {"file symbolic link", FILE_ATTRIBUTE_ARCHIVE | reparse, 0xA000000C, WalkEntry::skip},
      {"WSL symbolic link", reparse, 0xA000001D, WalkEntry::skip},
      {"container link", folder | reparse, 0xA0000027, WalkEntry::skip},
      {"reparse point without a tag", folder | reparse, 0, WalkEntry::skip},
      // OneDrive folders that are on this computer are listed like others.
      {"cloud folder, present", folder | reparse | pinned, 0x9000001A, WalkEntry::enterFolder},
      {"cloud folder, other provider", folder | reparse, 0x9000601A, WalkEntry::enterFolder},
      {"cloud folder, legacy tag", folder | reparse, 0x9000101A, WalkEntry::enterFolder},
      {"OneDrive legacy tag", folder | reparse, 0x80000021, WalkEntry::enterFolder},
      // A folder whose listing is still in the cloud is never opened.
      {"cloud folder, recall on open", folder | reparse | recallOnOpen, 0x9000301A, WalkEntry::skip},
      {"folder, recall on open, no tag", folder | recallOnOpen, 0, WalkEntry::skip},
      {"cloud placeholder file", FILE_ATTRIBUTE_ARCHIVE | reparse | recallOnData | unpinned, 0x9000001A,
       WalkEntry::file},
      {"file marked recall on open", reparse | recallOnOpen, 0x9000001A, WalkEntry::file},
      {"deduplicated file", FILE_ATTRIBUTE_ARCHIVE | reparse, 0x80000013, WalkEntry::file},
      {"app execution alias", FILE_ATTRIBUTE_ARCHIVE | reparse, 0x8000001B, WalkEntry::file},
      {"container file", FILE_ATTRIBUTE_ARCHIVE | reparse, 0x80000018, WalkEntry::file},
      {"container folder", folder | reparse, 0x90001018, WalkEntry::enterFolder},
      {"Unix socket", FILE_ATTRIBUTE_ARCHIVE | reparse, 0x80000023, WalkEntry::file},
  };
  for (const Case& c : cases) EXPECT_EQ(walkEntryOf(c.attributes, c.tag), c.expected) << c.what;
}

TEST(WalkDirectory, MissingRootAndCappedRuleAreNoErrors) {
  const std::wstring root = makeTree(L"walk-cap");
  rules::NameMatcher matcher = matcherFor({"*.dvk"}, 2);
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  EXPECT_TRUE(walkDirectory(root, matcher, findings, files, [] { return false; }));
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(findings.size(), 2u);
  EXPECT_TRUE(matcher.capped);

  files = 0;
  findings.clear();
  EXPECT_TRUE(walkDirectory(root + L"\\not-there", matcher, findings, files, [] { return false; }));
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(findings.empty());
  test_files::removeTree(root);
}

// Wine shows the profile folders it links to the host's home as reparse
// points. Entering them would walk a whole other tree: the profile's count
// must equal the sum over its ordinary parts.
TEST(WalkDirectory, NeverEntersReparsePoints) {
  wchar_t profile[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0u);
  const std::wstring root = profile;
  std::vector<std::wstring> plainFolders;
  std::uint64_t plainFiles = 0;
  bool sawReparsePoint = false;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((root + L"\\*").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      sawReparsePoint = true;
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      plainFolders.push_back(root + L"\\" + name);
    } else {
      ++plainFiles;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  if (!sawReparsePoint) GTEST_SKIP() << "no reparse point in the profile folder";

  rules::NameMatcher none = matcherFor({});
  std::vector<Finding> findings;
  std::uint64_t expected = plainFiles;
  for (const std::wstring& folder : plainFolders) {
    ASSERT_TRUE(walkDirectory(folder, none, findings, expected, [] { return false; }));
  }
  // Bounded, so that a walk that does enter the links fails quickly.
  int asks = 0;
  std::uint64_t walked = 0;
  EXPECT_TRUE(walkDirectory(root, none, findings, walked, [&] { return ++asks > 100000; }));
  EXPECT_EQ(walked, expected);
}

TEST(AppendDriveSummary, WritesCountMethodAndOutcome) {
  struct Case {
    std::uint64_t files;
    const char* method;
    bool cutShort;
    const char* summary;
    bool noEntries;
  };
  const Case cases[] = {
      {1234, "mft", false, "C: 1234 entries via mft complete", false},
      {17, "walk", true, "C: 17 entries via walk cut short", false},
      {0, "walk", true, "C: 0 entries via walk cut short", false},
      {0, "mft", false, "C: 0 entries via mft complete", true},
  };
  for (const Case& c : cases) {
    std::vector<Finding> findings;
    SystemFilesResult result;
    appendDriveSummary("C:", c.files, c.method, c.cutShort, findings, result);
    ASSERT_EQ(findings.size(), c.noEntries ? 2u : 1u) << c.summary;
    EXPECT_EQ(findings[0].detail, c.summary);
    EXPECT_EQ(findings[0].severity, "clean");
    EXPECT_EQ(findings[0].module, "system_files");
    if (c.noEntries) {
      EXPECT_EQ(findings[1].severity, "review");
      EXPECT_EQ(findings[1].error, "C: returned no entries (access denied or unreadable)");
    }
    EXPECT_EQ(result.notes, c.cutShort ? std::vector<std::string>{"system files C:"} : std::vector<std::string>{})
        << c.summary;
  }
}

TEST(DriveRootsOf, SplitsAtNulsUpToLengthOrEmptyString) {
  const wchar_t list[] = L"C:\\\0D:\\\0E:\\\0\0Z:\\\0";
  EXPECT_EQ(driveRootsOf(list, 12), (std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_EQ(driveRootsOf(list, 17), (std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_EQ(driveRootsOf(list, 8), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  EXPECT_EQ(driveRootsOf(list, 6), (std::vector<std::wstring>{L"C:\\", L"D:"}));
  EXPECT_TRUE(driveRootsOf(list, 0).empty());
  EXPECT_EQ(logicalDriveRoots().at(0), L"C:\\");
}

const Finding* summaryOf(const std::vector<Finding>& findings, const std::string& label) {
  for (const Finding& f : findings) {
    if (f.ruleId.empty() && f.severity == "clean" && f.detail.rfind(label + " ", 0) == 0) return &f;
  }
  return nullptr;
}

// Wine's C: says it is NTFS and the volume opens, but the enumeration call
// is refused: the drive is walked instead, as without administrator rights.
TEST(CollectSystemFiles, WalksTheDriveWhenTheVolumeCannotBeEnumerated) {
  const std::wstring dir = test_files::makeTempDir(L"system-files");
  const std::wstring unique = L"dravik-sysfile-" + std::to_wstring(GetCurrentProcessId()) + L".dvk";
  test_files::writeFile(dir + L"\\" + unique, "abc");

  rules::NameMatcher matcher = matcherFor({toUtf8(unique)});
  std::vector<Finding> findings;
  SystemFilesResult result;
  collectSystemFiles(matcher, findings, [] { return false; }, result);

  const Finding* summary = summaryOf(findings, "C:");
  ASSERT_NE(summary, nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(summary->detail, m, std::regex("C: ([0-9]+) entries via walk complete")))
      << summary->detail;
  EXPECT_GT(std::stoull(m[1]), 100u);
  const Finding* hit = findingWithPath(findings, toUtf8(dir + L"\\" + unique), "r1");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->module, "system_files");
  EXPECT_EQ(hit->evidence.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const Finding& f : findings) EXPECT_NE(f.severity, "review") << f.detail;
  EXPECT_TRUE(result.notes.empty());
  EXPECT_FALSE(result.matchesCapped);
  test_files::removeTree(dir);
}

TEST(CollectSystemFiles, DeadlineAlreadyPassedGivesNothingButTheCappedFlag) {
  rules::NameMatcher matcher = matcherFor({"*"});
  matcher.capped = true;  // left over from nothing here, but it must be copied
  std::vector<Finding> findings;
  SystemFilesResult result;
  int calls = 0;
  collectSystemFiles(matcher, findings, [&] { return ++calls, true; }, result);
  EXPECT_TRUE(findings.empty());
  EXPECT_TRUE(result.notes.empty());
  EXPECT_TRUE(result.matchesCapped);
  EXPECT_EQ(calls, 1);
}

TEST(CollectSystemFiles, DeadlineDuringTheWalkCutsTheDriveShort) {
  rules::NameMatcher matcher = matcherFor({"*.dvk"});
  std::vector<Finding> findings;
  SystemFilesResult result;
  int calls = 0;
  // The first call is before the drive, the next ones before each folder
  // and each entry of its listing.
  collectSystemFiles(matcher, findings, [&] { return ++calls > 3; }, result);
  const Finding* summary = summaryOf(findings, "C:");
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(std::regex_match(summary->detail, std::regex("C: [0-9]+ entries via walk cut short"))) << summary->detail;
  EXPECT_EQ(result.notes, (std::vector<std::string>{"system files C:"}));
  for (const Finding& f : findings) EXPECT_NE(f.severity, "review") << f.detail;
}

TEST(ScanSystemDrives, SpentWalkBudgetCutsEveryWalkedDriveAtItsFirstFolder) {
  rules::NameMatcher matcher = matcherFor({"*"});
  std::vector<Finding> findings;
  SystemFilesResult result;
  // Q: does not exist, so it is not a fixed drive and is passed over.
  scanSystemDrives({L"Q:\\", L"C:\\", L"C:\\"}, matcher, findings, [] { return false; },
                   std::chrono::steady_clock::now(), result);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].detail, "C: 0 entries via walk cut short");
  EXPECT_EQ(findings[1].detail, "C: 0 entries via walk cut short");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"system files C:", "system files C:"}));
  EXPECT_FALSE(result.matchesCapped);
}

// A letter mapped to a share or to the pipe device is never asked about:
// GetDriveTypeW opens the drive's root, and for a share that open goes to a
// server the player can keep from ever answering. Local letters (a volume, a
// CD-ROM, a letter substituted for a local folder) and letters mapped to
// nothing known are asked, and only the fixed ones are kept, in order.
TEST(FixedDriveRoots, LettersOfSharesAndPipesAreNeitherAskedNorKept) {
  struct Letter {
    const wchar_t* root;
    const wchar_t* target;  // its DOS device's, as QueryDosDeviceW gives it
    unsigned int type;      // what GetDriveTypeW would answer
    bool asked;
  };
  const Letter letters[] = {
      {L"C:\\", L"\\Device\\HarddiskVolume2", DRIVE_FIXED, true},
      {L"D:\\", L"\\Device\\HarddiskVolume5", DRIVE_REMOVABLE, true},
      {L"E:\\", L"\\Device\\CdRom0", DRIVE_CDROM, true},
      {L"F:\\", L"", DRIVE_NO_ROOT_DIR, true},                          // not mapped
      {L"G:\\", L"\\Device\\Something\\Else", DRIVE_FIXED, true},       // no kind known: asked
      {L"H:\\", L"\\??\\C:\\games", DRIVE_FIXED, true},                 // substituted for a local folder
      {L"Z:\\", L"\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share", DRIVE_FIXED, false},
      {L"Y:\\", L"\\Device\\Mup\\;LanmanRedirector\\;Y:000000000001a2b3\\server\\share", DRIVE_FIXED, false},
      {L"X:\\", L"\\Device\\Mup\\server\\share", DRIVE_FIXED, false},
      {L"V:\\", L"\\Device\\VBoxMiniRdr\\;V:\\vboxsvr\\shared", DRIVE_FIXED, false},
      {L"W:\\", L"\\Device\\WebDavRedirector\\;W:0000000000012345\\host\\DavWWWRoot", DRIVE_FIXED, false},
      {L"R:\\", L"\\Device\\RdpDr\\;R:1\\tsclient\\C", DRIVE_FIXED, false},
      {L"U:\\", L"\\??\\UNC\\server\\share", DRIVE_FIXED, false},
      {L"P:\\", L"\\Device\\NamedPipe\\held", DRIVE_FIXED, false},
      {L"S:\\", L"\\??\\Z:\\folder", DRIVE_FIXED, false},               // substituted for a share's folder
      {L"T:\\", L"\\DosDevices\\P:\\", DRIVE_FIXED, false},             // ... and for the pipe letter
  };
  std::vector<std::wstring> roots;
  for (const Letter& letter : letters) roots.push_back(letter.root);
  roots.push_back(L"");  // no root: skipped
  roots.push_back(L"z:\\");  // the share's letter in lower case
  const DosDeviceQuery dosDevice = [&letters](wchar_t letter) -> std::wstring {
    for (const Letter& l : letters) {
      if (l.root[0] == letter) return l.target;
    }
    ADD_FAILURE() << "asked for the letter " << static_cast<char>(letter);
    return std::wstring();
  };
  std::vector<std::wstring> asked;
  const DriveTypeQuery driveType = [&letters, &asked](const std::wstring& root) -> unsigned int {
    asked.push_back(root);
    for (const Letter& l : letters) {
      if (root == l.root) return l.type;
    }
    return DRIVE_UNKNOWN;
  };

  const std::vector<std::wstring> fixed = fixedDriveRoots(roots, dosDevice, driveType);
  EXPECT_EQ(fixed, (std::vector<std::wstring>{L"C:\\", L"G:\\", L"H:\\"}));
  std::vector<std::wstring> expectedAsked;
  for (const Letter& letter : letters) {
    if (letter.asked) expectedAsked.push_back(letter.root);
  }
  EXPECT_EQ(asked, expectedAsked);
}

}  // namespace

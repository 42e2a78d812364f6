#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collectors/minecraft_files.h"
#include "collectors/system_files.h"
#include "collectors/user_folders_fixture.h"
#include "collectors/windows_readers.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "support/held_paths.h"
#include "support/temp_files.h"

namespace {

// SHA-256 of "abc", and the same digest as upper-case hexadecimal.
const char* const abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const abcDigestUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// 2020-01-02T03:04:05.678Z
FILETIME knownTime() {
  FILETIME time;
  time.dwHighDateTime = 0x01d5c119;
  time.dwLowDateTime = 0x4b2b74e0;
  return time;
}
const char* const knownTimeText = "2020-01-02T03:04:05.678Z";

rules::Rule rule(const char* id, const char* type, const char* severity, const char* title, const char* pattern) {
  return rules::Rule{id, type, severity, title, pattern};
}

std::string u8(const std::wstring& text) { return toUtf8(text); }

// A file with these bytes whose last-write time is knownTime().
void writeGameFile(const std::wstring& path, const std::string& bytes) {
  test_files::writeFile(path, bytes);
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const FILETIME time = knownTime();
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

void makeDirs(const std::wstring& root, const std::vector<std::wstring>& relative) {
  for (const std::wstring& dir : relative) CreateDirectoryW((root + L"\\" + dir).c_str(), nullptr);
}

// Stop predicate that answers true from its `firstTrue`-th call on (1-based),
// counting its calls.
struct CountingStop {
  int calls = 0;
  int firstTrue;
  explicit CountingStop(int first) : firstTrue(first) {}
  StopPredicate predicate() {
    return [this] { return ++calls >= firstTrue; };
  }
};

std::vector<std::string> details(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(f.detail);
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(LaunchersFinding, ListsHitsOrSaysNone) {
  const Finding none = launchersFinding({});
  EXPECT_EQ(none.detail, "launchers installed: none");
  EXPECT_EQ(none.module, "minecraft_files");
  EXPECT_EQ(none.severity, "clean");
  EXPECT_TRUE(none.hasLaunchers);
  EXPECT_TRUE(none.installedLaunchers.empty());
  EXPECT_FALSE(none.observedAt.empty());

  const Finding two = launchersFinding({{"lunar", "C:\\Users\\p\\.lunarclient", "scan"}, {"official", "", "running"}});
  EXPECT_EQ(two.detail, "launchers installed: lunar (C:\\Users\\p\\.lunarclient), official");
  EXPECT_TRUE(two.hasLaunchers);
  EXPECT_EQ(two.installedLaunchers, (std::vector<std::string>{"lunar", "official"}));
  EXPECT_EQ(two.matchKey, "");
}

TEST(FileDetailText, AddsCreationTimeOnlyWhenKnown) {
  const FILETIME zero = {};
  FILETIME created = knownTime();
  created.dwHighDateTime -= 1;  // some days earlier
  const std::uint64_t fiveGiB = 5368709120ull;
  EXPECT_EQ(fileDetailText("mod", "OptiFine \xC3\xA4.jar", fiveGiB, knownTime(), zero),
            "mod OptiFine \xC3\xA4.jar 5368709120 bytes modified 2020-01-02T03:04:05.678Z");
  EXPECT_EQ(fileDetailText("resourcepack", "p.zip", 0, knownTime(), created),
            "resourcepack p.zip 0 bytes modified 2020-01-02T03:04:05.678Z created " + fileTimeIso(&created));
}

TEST(IsJarName, IgnoresLetterCaseOfTheExtensionOnly) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"mod.jar", true},  {L"MOD.JAR", true},    {L"x.Jar", true},    {L".jar", true},
      {L"jar", false},     {L"ajar", false},      {L"a.ja", false},    {L"a.jar.zip", false},
      {L"a.jarx", false},  {L"a.j\u00e4r", false}, {L"", false},        {L"a_jar", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJarName(c.first), c.second) << u8(c.first);
}

// The details launcherProfiles hands over, with what it came to.
struct ProfilesRead {
  LauncherProfiles outcome;
  std::vector<std::string> details;
};

ProfilesRead readProfilesText(const std::string& text, std::size_t cap) {
  ProfilesRead read;
  read.outcome = launcherProfiles(text, cap, {}, [&read](std::string detail) { read.details.push_back(detail); });
  EXPECT_EQ(read.outcome.count, read.details.size());
  return read;
}

std::vector<std::string> profileDetails(const std::string& text) {
  return readProfilesText(text, minecraftListCap).details;
}

TEST(LauncherProfiles, LabelsProfilesAndSkipsUnusableDocuments) {
  const std::string valid = R"({"settings":{},"profiles":{
      "k1":{"name":"Main","lastVersionId":"1.8.9","gameDir":"C:\\Games\\mc"},
      "k2":{"name":"","lastVersionId":12},
      "k3":{"name":5,"gameDir":null},
      "k4":"not an object",
      "k5":{},
      "k6":{"name":"Caf\u00e9 \u00fcber","lastVersionId":"latest-release"}}})";
  EXPECT_EQ(profileDetails(valid), (std::vector<std::string>{
                                               "profile Main lastVersionId 1.8.9 gameDir C:\\Games\\mc",
                                               "profile k2 lastVersionId ",
                                               "profile k3 gameDir ",
                                               "profile k4",
                                               "profile k5",
                                               "profile Caf\xC3\xA9 \xC3\xBC" "ber lastVersionId latest-release",
                                           }));

  const char* unusable[] = {
      "",
      "{\"profiles\":{\"a\":{}}",           // cut short
      "{\"profiles\":{\"a\":{}}} trailing",  // not one value
      "{\"profiles\":[{\"name\":\"x\"}]}",   // not an object
      "{\"profiles\":\"x\"}",
      "{\"Profiles\":{\"a\":{}}}",  // member names are exact
      "[{\"profiles\":{\"a\":{}}}]",
      "{\"profiles\":{}}",
  };
  for (const char* text : unusable) EXPECT_TRUE(profileDetails(text).empty()) << text;
  // Only a text that is no JSON value at all counts as unparsed.
  EXPECT_FALSE(readProfilesText(unusable[1], minecraftListCap).outcome.parsed);
  EXPECT_FALSE(readProfilesText("", minecraftListCap).outcome.parsed);
  EXPECT_TRUE(readProfilesText(unusable[3], minecraftListCap).outcome.parsed);

  // Containers where texts are expected add nothing after the word; nesting
  // past the reader's limit anywhere rejects the whole file.
  const std::string nested = std::string(20, '[') + std::string(20, ']');
  EXPECT_EQ(profileDetails(R"({"profiles":{"a":{"name":{"x":1},"gameDir":)" + nested + "}}}"),
            std::vector<std::string>{"profile a gameDir "});
  const std::string tooDeep = std::string(40, '[') + std::string(40, ']');
  EXPECT_TRUE(profileDetails(R"({"profiles":{"a":{}},"other":)" + tooDeep + "}").empty());
}

TEST(LauncherProfiles, AFloodOfProfilesIsCutAtTheCap) {
  // Empty profiles under one repeated key: the cheapest flood a file can hold.
  std::string flood = R"({"profiles":{)";
  for (int i = 0; i < 1500; ++i) flood += std::string(i == 0 ? "" : ",") + "\"\":{}";
  flood += "}}";
  const ProfilesRead cut = readProfilesText(flood, 1000);
  EXPECT_TRUE(cut.outcome.parsed);
  EXPECT_TRUE(cut.outcome.capped);
  ASSERT_EQ(cut.details.size(), 1000u);
  EXPECT_EQ(cut.details.front(), "profile ");

  const ProfilesRead exact = readProfilesText(R"({"profiles":{"a":{},"b":{}}})", 2);
  EXPECT_FALSE(exact.outcome.capped);
  EXPECT_EQ(exact.details, (std::vector<std::string>{"profile a", "profile b"}));

  // A name of megabytes is cut to a finding's size at once.
  const std::string longName = R"({"profiles":{"a":{"name":")" + std::string(1 << 20, 'n') + R"("}}})";
  const ProfilesRead cutName = readProfilesText(longName, 1000);
  ASSERT_EQ(cutName.details.size(), 1u);
  EXPECT_EQ(cutName.details[0].size(), 4096u);
}

TEST(HashMatch, EqualLowercaseDigestsOnlyOneFindingPerRule) {
  const std::vector<HashRule> hashRules = {
      {abcDigest, "r1", "Known cheat", "high"},
      {abcDigestUpper, "r2", "Upper case", "high"},
      {std::string(abcDigest) + " ", "r3", "Trailing space", "high"},
      {abcDigest, "r4", "Same pattern", "review"},
  };
  const FILETIME zero = {};
  const StopPredicate never = [] { return false; };
  const std::wstring dir = test_files::makeTempDir(L"dravik-hash");
  writeGameFile(dir + L"\\x.jar", "abc");
  std::vector<Finding> found;
  HashMatchContext context{hashRules, found};
  minecraftHashMatch(context, dir + L"\\x.jar", L"x.jar", 3, knownTime(), zero, FILE_ATTRIBUTE_ARCHIVE, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ruleId, "r1");
  EXPECT_EQ(found[1].ruleId, "r4");
  EXPECT_EQ(found[1].evidence.path, u8(dir + L"\\x.jar"));

  const Finding f = hashMatchFinding(hashRules[3], abcDigest, L"C:\\mc\\mods\\x.jar", L"x.jar", 3, knownTime(), zero);
  EXPECT_EQ(f.severity, "review");
  EXPECT_EQ(f.module, "minecraft_files");
  EXPECT_EQ(f.title, "Same pattern");
  EXPECT_EQ(f.detail, std::string("C:\\mc\\mods\\x.jar 3 bytes modified ") + knownTimeText);
  EXPECT_EQ(f.matchKey, "");
  EXPECT_EQ(f.error, "");
  EXPECT_FALSE(f.observedAt.empty());
  EXPECT_TRUE(f.evidence.present);
  EXPECT_EQ(f.evidence.path, "C:\\mc\\mods\\x.jar");
  EXPECT_EQ(f.evidence.name, "x.jar");
  EXPECT_EQ(f.evidence.sizeBytes, 3u);
  EXPECT_EQ(f.evidence.modifiedAt, knownTimeText);
  EXPECT_EQ(f.evidence.createdAt, "");
  EXPECT_EQ(f.evidence.sha256, abcDigest);
  EXPECT_EQ(f.evidence.skipped, "");

  // A game folder moved to a path of 32,000 characters: the evidence keeps
  // its first 1024 bytes, as the other phases' matches do, and both texts
  // take no more room than they hold.
  const std::wstring deep = L"C:\\" + std::wstring(32000, L'a') + L"\\mods\\x.jar";
  const Finding cut = hashMatchFinding(hashRules[0], abcDigest, deep, L"x.jar", 3, knownTime(), zero);
  EXPECT_EQ(cut.evidence.path, u8(deep).substr(0, matchedPathBytes));
  EXPECT_EQ(cut.detail, u8(deep).substr(0, 4096));
  EXPECT_LT(cut.evidence.path.capacity() + cut.detail.capacity(), 8192u);

  // A file that could not be hashed matches nothing, not even an empty pattern.
  const std::vector<HashRule> emptyPattern = {{"", "r", "t", "high"}};
  std::vector<Finding> none;
  HashMatchContext unhashable{emptyPattern, none};
  minecraftHashMatch(unhashable, dir + L"\\missing.jar", L"missing.jar", 0, knownTime(), zero, FILE_ATTRIBUTE_ARCHIVE,
                     0);
  EXPECT_TRUE(none.empty());
  test_files::removeTree(dir);
}

TEST(HashRulesOf, CopiesOnlySha256RulesUnchanged) {
  rules::RuleSet set;
  set.rules = {rule("a", "sha256", "high", "A", abcDigestUpper), rule("b", "filename_term", "high", "B", abcDigest),
               rule("c", "SHA256", "high", "C", abcDigest), rule("d", "sha256", "low", "D", "")};
  const std::vector<HashRule> copied = hashRulesOf(set);
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].sha256, abcDigestUpper);
  EXPECT_EQ(copied[0].ruleId, "a");
  EXPECT_EQ(copied[0].title, "A");
  EXPECT_EQ(copied[0].severity, "high");
  EXPECT_EQ(copied[1].ruleId, "d");
}

TEST(UnlistableRootFinding, NamesTheCallTheCodeAndTheFolder) {
  const Finding f = unlistableRootFinding(L"C:\\Users\\J\u00fcrgen\\.minecraft", 5);
  EXPECT_EQ(f.severity, "review");
  EXPECT_EQ(f.module, "minecraft_files");
  EXPECT_EQ(f.error, "FindFirstFile failed 0x00000005 access denied for C:\\Users\\J\xC3\xBCrgen\\.minecraft");
  EXPECT_EQ(f.detail, "could not read: " + f.error);
}

// Reports no launcher and asks nothing: the game-folder tests count their
// own asks.
LauncherDetection noLaunchers(const StopPredicate&, SteadyTime, std::function<SteadyTime()>) { return {}; }

bool isSummary(const Finding& f) { return startsWith(f.detail, "launchers installed: "); }

// Creates `count` empty files (or folders) named <prefix><n><suffix>.
void makeMany(const std::wstring& folder, const wchar_t* prefix, const wchar_t* suffix, std::size_t count,
              bool folders = false) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::wstring path = folder + L"\\" + prefix + std::to_wstring(i) + suffix;
    if (folders) {
      CreateDirectoryW(path.c_str(), nullptr);
    } else {
      HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      CloseHandle(file);
    }
  }
}

// The name of the entry a listing of `folder` gives last: the one a cap on
// the listing hides first, whatever the file system's order.
std::wstring listedLast(const std::wstring& folder) {
  std::wstring last;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  EXPECT_NE(find, INVALID_HANDLE_VALUE);
  if (find == INVALID_HANDLE_VALUE) return last;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") last = name;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return last;
}

std::size_t countStarting(const std::vector<Finding>& findings, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [&](const Finding& f) {
    return f.ruleId.empty() && startsWith(f.detail, prefix);
  }));
}

// The kind of each finding in order, one word each: mod, version, pack,
// profile, summary, or the rule id and file name of a match.
std::vector<std::string> kinds(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    out.push_back(!f.ruleId.empty()                    ? f.ruleId + " " + f.evidence.name
                  : isSummary(f)                       ? "summary"
                  : startsWith(f.detail, "mod ")       ? "mod"
                  : startsWith(f.detail, "version ")   ? "version"
                  : startsWith(f.detail, "resourcepack ") ? "pack"
                  : startsWith(f.detail, "profile ")   ? "profile"
                                                       : f.detail);
  }
  return out;
}

// What one run of the phase's sources works with: the hash rules of a rule
// set, the list the findings go to and the notes.
struct PhaseRun {
  explicit PhaseRun(const rules::RuleSet& set) : hashRules(hashRulesOf(set)) {}
  PhaseRun(const PhaseRun&) = delete;  // the context refers to its own members
  PhaseRun& operator=(const PhaseRun&) = delete;
  std::vector<HashRule> hashRules;
  std::vector<Finding> findings;
  HashMatchContext context{hashRules, findings};
  PhaseResult result;
};

// Game folders under %TEMP%, removed afterwards.
class GameFolder : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_files::makeTempDir(L"dravik-game"); }
  void TearDown() override {
    test_files::removeTree(root_);
    if (!second_.empty()) test_files::removeTree(second_);
  }

  // The phase over `roots` (this game folder when empty) with no launcher
  // found: every finding, the launchers summary among them.
  std::vector<Finding> collectAll(const rules::RuleSet& set, const StopPredicate& stop, PhaseResult& result,
                                  std::vector<std::wstring> roots = {}) {
    PhaseRun run(set);
    if (roots.empty()) roots.push_back(root_);
    readMinecraftSources(roots, noLaunchers, run.context, result, stop);
    return run.findings;
  }
  // The same without the summary, which is there once whatever happened.
  std::vector<Finding> collect(const rules::RuleSet& set, const StopPredicate& stop, PhaseResult& result) {
    std::vector<Finding> findings = collectAll(set, stop, result);
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(), isSummary), 1);
    findings.erase(std::remove_if(findings.begin(), findings.end(), isSummary), findings.end());
    return findings;
  }
  std::wstring at(const std::wstring& relative) const { return root_ + L"\\" + relative; }
  // A second game folder, removed afterwards.
  const std::wstring& second() {
    if (second_.empty()) second_ = test_files::makeTempDir(L"dravik-game-2");
    return second_;
  }

  std::wstring root_;
  std::wstring second_;
};

rules::RuleSet abcRules() {
  rules::RuleSet set;
  set.rules = {rule("r1", "sha256", "high", "Known cheat", abcDigest),
               rule("r2", "sha256", "low", "Upper case", abcDigestUpper),
               rule("r3", "filename_term", "high", "Name", "*.jar"),
               rule("r4", "sha256", "review", "Same digest", abcDigest)};
  return set;
}

TEST_F(GameFolder, ReportsModsVersionsLaunchersPacksAndProfilesInThatOrder) {
  makeDirs(root_, {L"versions", L"versions\\1.8.9", L"versions\\1.8.9\\natives", L"mods", L"mods\\sub",
                   L"resourcepacks", L"resourcepacks\\unpacked"});
  writeGameFile(at(L"versions\\1.8.9\\1.8.9.JAR"), "abc");
  writeGameFile(at(L"versions\\1.8.9\\1.8.9.json"), "abc");          // not a jar: never hashed
  writeGameFile(at(L"versions\\1.8.9\\natives\\inner.jar"), "abc");  // no recursion
  writeGameFile(at(L"versions\\loose.jar"), "abc");                  // a file is no version
  writeGameFile(at(L"mods\\a.jar"), "abc");
  writeGameFile(at(L"mods\\sub\\c.jar"), "abc");
  writeGameFile(at(L"resourcepacks\\pack.zip"), "zip");
  writeGameFile(at(L"resourcepacks\\unpacked\\pack.mcmeta"), "{}");
  test_files::writeFile(at(L"launcher_profiles.json"),
                        R"({"profiles":{"p":{"name":"Main","lastVersionId":"1.8.9","gameDir":"C:\\G"}}})");

  PhaseResult result;
  const std::vector<Finding> findings = collectAll(abcRules(), [] { return false; }, result);
  EXPECT_TRUE(result.notes.empty());
  // Each match follows the entry of its file.
  EXPECT_EQ(kinds(findings), (std::vector<std::string>{"mod", "r1 a.jar", "r4 a.jar", "version", "r1 1.8.9.JAR",
                                                       "r4 1.8.9.JAR", "summary", "pack", "profile"}));
  ASSERT_EQ(findings.size(), 9u);
  EXPECT_TRUE(startsWith(findings[0].detail, std::string("mod a.jar 3 bytes modified ") + knownTimeText))
      << findings[0].detail;
  EXPECT_EQ(findings[1].detail, u8(at(L"mods\\a.jar")) + " 3 bytes modified " + knownTimeText);
  EXPECT_EQ(findings[1].evidence.sha256, abcDigest);
  EXPECT_EQ(findings[3].detail, "version 1.8.9");
  EXPECT_EQ(findings[4].detail, u8(at(L"versions\\1.8.9\\1.8.9.JAR")) + " 3 bytes modified " + knownTimeText);
  EXPECT_EQ(findings[4].evidence.path, u8(at(L"versions\\1.8.9\\1.8.9.JAR")));
  EXPECT_EQ(findings[5].severity, "review");
  EXPECT_EQ(findings[6].detail, "launchers installed: none");
  EXPECT_TRUE(startsWith(findings[7].detail, std::string("resourcepack pack.zip 3 bytes modified ") + knownTimeText))
      << findings[7].detail;
  EXPECT_EQ(findings[8].detail, "profile Main lastVersionId 1.8.9 gameDir C:\\G");
  for (const std::size_t plain : {0u, 3u, 6u, 7u, 8u}) {
    EXPECT_EQ(findings[plain].severity, "clean") << plain;
    EXPECT_FALSE(findings[plain].evidence.present) << plain;
  }
  for (const Finding& f : findings) EXPECT_EQ(f.module, "minecraft_files");
}

TEST_F(GameFolder, MissingSubfoldersAndProfilesGiveNothing) {
  PhaseResult result;
  EXPECT_TRUE(collect(abcRules(), [] { return false; }, result).empty());
  EXPECT_TRUE(result.notes.empty());

  // Names of the subfolders taken by files, and a profiles file that is a folder.
  test_files::writeFile(at(L"versions"), "x");
  test_files::writeFile(at(L"mods"), "x");
  CreateDirectoryW(at(L"launcher_profiles.json").c_str(), nullptr);
  EXPECT_TRUE(collect(abcRules(), [] { return false; }, result).empty());
  EXPECT_TRUE(result.notes.empty());
}

TEST_F(GameFolder, WithoutHashRulesNoJarIsOpened) {
  makeDirs(root_, {L"versions", L"versions\\1.12.2", L"mods"});
  writeGameFile(at(L"versions\\1.12.2\\1.12.2.jar"), "abc");
  writeGameFile(at(L"mods\\a.jar"), "abd");
  rules::RuleSet noHashRules;
  noHashRules.rules = {rule("n", "filename_term", "high", "Name", abcDigest)};

  HashMemoScope scope;
  PhaseResult result;
  EXPECT_EQ(kinds(collect(noHashRules, [] { return false; }, result)), (std::vector<std::string>{"mod", "version"}));
  EXPECT_EQ(scope.memo().filesRead, 0u);
  EXPECT_EQ(kinds(collect(abcRules(), [] { return false; }, result)),
            (std::vector<std::string>{"mod", "version", "r1 1.12.2.jar", "r4 1.12.2.jar"}));
  EXPECT_EQ(scope.memo().filesRead, 2u);
}

// The phase's own stop (its share of the scan spent, or the cancel) ends
// every source at once: nothing is asked or read after it, what was found
// before stays, and the note says the phase was cut short. The mods of every
// game folder come before the first version.
TEST_F(GameFolder, ThePhaseStopEndsEverySourceAndKeepsWhatWasFound) {
  for (const std::wstring& folder : {root_, second()}) {
    makeDirs(folder, {L"versions", L"versions\\1.8.9", L"mods", L"resourcepacks"});
    writeGameFile(folder + L"\\versions\\1.8.9\\1.8.9.jar", "abc");
    writeGameFile(folder + L"\\resourcepacks\\p.zip", "zip");
    test_files::writeFile(folder + L"\\launcher_profiles.json", R"({"profiles":{"p":{}}})");
  }
  writeGameFile(at(L"mods\\a.jar"), "abc");
  writeGameFile(second() + L"\\mods\\b.jar", "abc");

  struct Case {
    const char* stopAfter;  // true from the first ask after a finding that starts so; "" at once
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"", {"summary"}},
      {"mod ", {"mod", "r1 a.jar", "r4 a.jar", "summary"}},
      {"version ", {"mod", "r1 a.jar", "r4 a.jar", "mod", "r1 b.jar", "r4 b.jar", "version", "summary"}},
      {"resourcepack ",
       {"mod", "r1 a.jar", "r4 a.jar", "mod", "r1 b.jar", "r4 b.jar", "version", "r1 1.8.9.jar", "r4 1.8.9.jar",
        "version", "r1 1.8.9.jar", "r4 1.8.9.jar", "summary", "pack"}},
  };
  for (const Case& c : cases) {
    PhaseRun run(abcRules());
    const std::vector<Finding>& findings = run.findings;
    int askedAfterStop = 0;
    bool stopped = false;
    const StopPredicate stop = [&] {
      if (stopped) ++askedAfterStop;
      stopped = stopped || *c.stopAfter == '\0' || std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
                  return startsWith(f.detail, c.stopAfter);
                });
      return stopped;
    };
    readMinecraftSources({root_, second()}, noLaunchers, run.context, run.result, stop);
    EXPECT_EQ(kinds(findings), c.kinds) << c.stopAfter;
    EXPECT_EQ(askedAfterStop, 0) << c.stopAfter;
    EXPECT_EQ(run.result.notes, std::vector<std::string>{"minecraft files"}) << c.stopAfter;
  }
}

// Every share is cut by the same rule, so a source flooded to use up its own
// share ends there and the sources after it still run: the other versions,
// the launcher detection, the packs and the profiles. A fake clock moves one
// second per entry asked about.
TEST_F(GameFolder, AFloodedSourceStopsAtItsShareAndTheSourcesAfterItStillRun) {
  for (const std::wstring& folder : {root_, second()}) {
    makeDirs(folder, {L"versions", L"versions\\1.0", L"mods", L"resourcepacks"});
    writeGameFile(folder + L"\\resourcepacks\\p.zip", "zip");
    test_files::writeFile(folder + L"\\launcher_profiles.json", R"({"profiles":{"p":{}}})");
  }
  writeGameFile(second() + L"\\mods\\cheat.jar", "abc");
  writeGameFile(second() + L"\\versions\\1.0\\client.jar", "abc");
  const std::wstring floodedMods = at(L"mods");
  const std::wstring floodedVersion = at(L"versions\\1.0");
  makeMany(floodedMods, L"decoy-", L".txt", 300);
  makeMany(floodedVersion, L"lib-", L".txt", 300);

  // A 400-second phase whose stop says when it is over, as the scan's does.
  const SteadyTime end = SteadyTime{} + std::chrono::seconds(400);
  SteadyTime clock{};
  const StopPredicate stop = [&clock, end] {
    clock += std::chrono::seconds(1);
    return clock >= end;
  };
  const auto floodedDetection = [](const StopPredicate& sourceStop, SteadyTime, std::function<SteadyTime()>) {
    while (!sourceStop()) {
    }
    return LauncherDetection{{{"lunar", "", "registry"}}, true};
  };
  // The mods have half of the phase. The second folder's few mods go first
  // and leave nearly all of that half to the flooded folder (an even split
  // would give it 100 seconds).
  PhaseRun run(abcRules());
  readMinecraftSources({root_, second()}, floodedDetection, run.context, run.result, stop, end,
                       [&clock] { return clock; });
  const std::vector<Finding>& findings = run.findings;

  EXPECT_LE(clock, SteadyTime{} + std::chrono::seconds(401));
  const std::size_t decoys = countStarting(findings, "mod decoy-");
  EXPECT_GT(decoys, 180u);  // the flood used its share
  EXPECT_LT(decoys, 200u);
  std::vector<std::string> after;
  for (const Finding& f : findings) {
    if (!startsWith(f.detail, "mod decoy-")) after.push_back(kinds({f})[0]);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"mod", "r1 cheat.jar", "r4 cheat.jar", "version", "version",
                                             "r1 client.jar", "r4 client.jar", "summary", "pack", "pack", "profile",
                                             "profile"}));
  EXPECT_EQ(findings[findings.size() - 5].detail, "launchers installed: lunar");
  EXPECT_EQ(run.result.notes, std::vector<std::string>{"minecraft files"});
}

TEST_F(GameFolder, ProfilesFileIsReadUpToEightMebibytes) {
  std::string text = R"({"profiles":{"big":{}}})";
  text.resize(static_cast<std::size_t>(launcherProfilesReadLimit), ' ');
  test_files::writeFile(at(L"launcher_profiles.json"), text);
  PhaseResult result;
  EXPECT_EQ(details(collect(rules::RuleSet{}, [] { return false; }, result)),
            std::vector<std::string>{"profile big"});

  // A file that gives no profiles says why.
  const std::string path = u8(at(L"launcher_profiles.json"));
  const auto onlyError = [&](const std::string& error) {
    const std::vector<Finding> findings = collect(rules::RuleSet{}, [] { return false; }, result);
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(details(findings));
    EXPECT_EQ(findings[0].severity, "review");
    EXPECT_EQ(findings[0].module, "minecraft_files");
    EXPECT_EQ(findings[0].error, error);
    EXPECT_EQ(findings[0].detail, "could not read: " + error);
  };
  test_files::writeFile(at(L"launcher_profiles.json"), text + " ");
  onlyError("launcher profiles larger than 8388608 bytes for " + path);
  test_files::writeFile(at(L"launcher_profiles.json"), "{\"profiles\":{\"a\":");
  onlyError("launcher profiles not valid JSON for " + path);
  test_files::writeFile(at(L"launcher_profiles.json"), "\xEF\xBB\xBF{\"profiles\":{}}");
  onlyError("launcher profiles not valid JSON for " + path);

  // Small enough in bytes, but more values than a profiles file may hold:
  // too large all the same, however few of them a profile it would be. The
  // document, "profiles", the array and its numbers each count as a value.
  const auto numbers = [](std::size_t count) {
    std::string document = R"({"profiles":{"a":[0)";
    for (std::size_t i = 1; i < count; ++i) document += ",0";
    return document + "]}}";
  };
  test_files::writeFile(at(L"launcher_profiles.json"), numbers(static_cast<std::size_t>(launcherProfileValuesCap) - 2));
  onlyError("launcher profiles larger than 65536 values for " + path);
  test_files::writeFile(at(L"launcher_profiles.json"), numbers(static_cast<std::size_t>(launcherProfileValuesCap) - 3));
  EXPECT_EQ(details(collect(rules::RuleSet{}, [] { return false; }, result)), std::vector<std::string>{"profile a"});

  // Held open without sharing by another program.
  HANDLE locked = CreateFileW(at(L"launcher_profiles.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  onlyError("launcher profiles unreadable for " + path);
  CloseHandle(locked);
  EXPECT_TRUE(result.notes.empty());
}

TEST_F(GameFolder, DeadlineIsAskedBeforeEntriesThatAreSkipped) {
  // Each listing holds only entries the phase passes over; a player can put
  // millions there, so each must still ask the deadline.
  const std::vector<std::function<void()>> layouts = {
      [&] {  // files directly in versions
        makeDirs(root_, {L"versions"});
        makeMany(at(L"versions"), L"loose-", L".txt", 20);
      },
      [&] {  // files that are no jar in a version folder
        makeDirs(root_, {L"versions", L"versions\\1.0"});
        makeMany(at(L"versions\\1.0"), L"lib-", L".json", 20);
      },
      [&] {  // folders in mods
        makeDirs(root_, {L"mods"});
        makeMany(at(L"mods"), L"sub-", L"", 20, true);
      },
      [&] {  // folders in resourcepacks
        makeDirs(root_, {L"resourcepacks"});
        makeMany(at(L"resourcepacks"), L"unpacked-", L"", 20, true);
      },
      [&] {  // profiles, the file being one more thing the player writes
        std::string profiles = R"({"profiles":{)";
        for (int i = 0; i < 20; ++i) profiles += std::string(i == 0 ? "" : ",") + "\"p\":{}";
        test_files::writeFile(at(L"launcher_profiles.json"), profiles + "}}");
      },
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    test_files::removeTree(root_);
    root_ = test_files::makeTempDir(L"dravik-game");
    layouts[i]();
    PhaseResult result;
    CountingStop stop(12);
    collect(abcRules(), stop.predicate(), result);
    EXPECT_EQ(stop.calls, 12) << i;
    EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"}) << i;
  }
}

// Past a list's cap, entries are still matched while the source's share
// lasts and only their matches are kept: decoy jars listed before the cheat
// cannot hide it, in the mods folder or among the version folders.
TEST_F(GameFolder, EveryListIsCappedWithOneNoteEachAndWhatLiesPastTheCapIsStillMatched) {
  makeDirs(root_, {L"versions", L"mods", L"resourcepacks"});
  makeMany(at(L"versions"), L"1.", L"", minecraftListCap + 1, true);
  for (std::size_t i = 0; i < minecraftListCap + 5; ++i) {
    writeGameFile(at(L"mods\\decoy-" + std::to_wstring(i) + L".jar"), "decoy " + std::to_string(i));
  }
  // The cheats sit where the listing comes last, past its cap.
  const std::wstring cheatMod = listedLast(at(L"mods"));
  writeGameFile(at(L"mods\\" + cheatMod), "abc");
  const std::wstring cheatVersion = listedLast(at(L"versions"));
  writeGameFile(at(L"versions\\" + cheatVersion + L"\\client.jar"), "abc");
  makeMany(at(L"resourcepacks"), L"pack-", L".zip", minecraftListCap + 1);
  std::string profiles = R"({"profiles":{)";
  for (std::size_t i = 0; i <= launcherProfilesCap; ++i) profiles += std::string(i == 0 ? "" : ",") + "\"p\":{}";
  test_files::writeFile(at(L"launcher_profiles.json"), profiles + "}}");

  PhaseResult result;
  const std::vector<Finding> findings = collect(abcRules(), [] { return false; }, result);
  EXPECT_EQ(countStarting(findings, "version "), minecraftListCap);
  EXPECT_EQ(countStarting(findings, "mod "), minecraftListCap);
  EXPECT_EQ(countStarting(findings, "resourcepack "), minecraftListCap);
  EXPECT_EQ(countStarting(findings, "profile "), launcherProfilesCap);
  EXPECT_EQ(countStarting(findings, "mod " + u8(cheatMod)), 0u);
  EXPECT_EQ(countStarting(findings, "version " + u8(cheatVersion)), 0u);
  std::vector<std::string> matched;
  for (const Finding& f : findings) {
    if (!f.ruleId.empty()) matched.push_back(f.ruleId + " " + f.evidence.path);
  }
  const std::string mod = u8(at(L"mods\\" + cheatMod));
  const std::string version = u8(at(L"versions\\" + cheatVersion + L"\\client.jar"));
  EXPECT_EQ(matched, (std::vector<std::string>{"r1 " + mod, "r4 " + mod, "r1 " + version, "r4 " + version}));
  EXPECT_EQ(result.notes, (std::vector<std::string>{"minecraft files mods capped", "minecraft files versions capped",
                                                    "minecraft files resource packs capped",
                                                    "minecraft files profiles capped"}));

  // A second game folder full of the same adds findings, never a second note.
  collect(abcRules(), [] { return false; }, result);
  EXPECT_EQ(result.notes.size(), 4u);
}

// A match is in the phase's list from the moment it is made: a failure at
// the phase's very last step (its stop predicate throwing, as anything may
// that runs out of memory) leaves it there.
TEST_F(GameFolder, AMatchStaysInTheListWhenThePhaseFailsAfterIt) {
  makeDirs(root_, {L"versions", L"versions\\1.0", L"mods", L"resourcepacks"});
  writeGameFile(at(L"mods\\cheat.jar"), "abc");
  writeGameFile(at(L"resourcepacks\\p.zip"), "zip");
  test_files::writeFile(at(L"launcher_profiles.json"), R"({"profiles":{"a":{},"b":{}}})");
  PhaseResult counted;
  CountingStop all(1000000);
  collect(abcRules(), all.predicate(), counted);
  const int lastAsk = all.calls;

  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"runtime_error", [] { throw std::runtime_error("reader broke"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
  };
  for (const auto& failure : failures) {
    PhaseRun run(abcRules());
    int asked = 0;
    const StopPredicate failing = [&] {
      if (++asked == lastAsk) failure.second();
      return false;
    };
    bool threw = false;
    try {
      readMinecraftSources({root_}, noLaunchers, run.context, run.result, failing);
    } catch (...) {
      threw = true;
    }
    EXPECT_TRUE(threw) << failure.first;
    EXPECT_EQ(asked, lastAsk) << failure.first;
    // Everything but the last profile was found, the match among it.
    EXPECT_EQ(kinds(run.findings), (std::vector<std::string>{"mod", "r1 cheat.jar", "r4 cheat.jar", "version",
                                                             "summary", "pack", "profile"}))
        << failure.first;
  }
}

// Wine makes no links nor cloud placeholders: the listing's attributes and
// tag are given as Windows would list them, for a real file of "abc".
TEST_F(GameFolder, JarsThatAreLinksOrCloudPlaceholdersAreNotHashed) {
  writeGameFile(at(L"x.jar"), "abc");
  const std::vector<HashRule> hashRules = hashRulesOf(abcRules());
  const DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    std::size_t matches;
  };
  const Case cases[] = {
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, 2},
      {"symbolic link", FILE_ATTRIBUTE_ARCHIVE | reparse, IO_REPARSE_TAG_SYMLINK, 0},
      {"mount point", FILE_ATTRIBUTE_ARCHIVE | reparse, IO_REPARSE_TAG_MOUNT_POINT, 0},
      {"reparse point without a tag", FILE_ATTRIBUTE_ARCHIVE | reparse, 0, 0},
      {"cloud placeholder", FILE_ATTRIBUTE_ARCHIVE | reparse | fileAttributeRecallOnDataAccess, 0x9000601A, 0},
      {"deduplicated file", FILE_ATTRIBUTE_ARCHIVE | reparse, 0x80000013, 2},
  };
  const FILETIME zero = {};
  for (const Case& c : cases) {
    std::vector<Finding> findings;
    HashMatchContext context{hashRules, findings};
    minecraftHashMatch(context, at(L"x.jar"), L"x.jar", 3, knownTime(), zero, c.attributes, c.tag);
    EXPECT_EQ(findings.size(), c.matches) << c.what;
    EXPECT_FALSE(context.matchesCapped) << c.what;
  }
}

// A mods, versions or resource packs folder that is a link may name a share
// that never answers: it is not listed. Wine makes no links itself, but shows
// the profile folders it links to the host's home as reparse points.
TEST_F(GameFolder, ListFoldersThatAreLinksAreNotListed) {
  makeDirs(root_, {L"mods"});
  writeGameFile(at(L"resourcepacks"), "a file where the folder should be");
  EXPECT_EQ(isOwnFolder(at(L"mods")), std::optional<bool>(true));
  EXPECT_EQ(isOwnFolder(at(L"resourcepacks")), std::optional<bool>(false));
  EXPECT_EQ(isOwnFolder(at(L"versions")), std::optional<bool>(false));

  wchar_t profile[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0u);
  std::wstring link;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((std::wstring(profile) + L"\\*").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    const DWORD both = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((entry.dwFileAttributes & both) == both) link = std::wstring(profile) + L"\\" + entry.cFileName;
  } while (link.empty() && FindNextFileW(find, &entry));
  FindClose(find);
  if (link.empty()) GTEST_SKIP() << "no folder link in the profile folder";
  EXPECT_TRUE(isDirectory(link)) << "a link says it is a folder";
  EXPECT_EQ(isOwnFolder(link), std::optional<bool>(false)) << u8(link);
}

// The player holds the open of one game folder's mods folder, as an oplock
// whose break they never acknowledge holds it: each call on it is given up
// within the source's share (heldCallLimit at most), the folder's mods are
// left out, the phase says it was cut short, and the other game folder's
// mods and the first one's versions are still read and matched, all well
// within the phase's share.
TEST_F(GameFolder, AHeldModsFolderIsLeftOutAndTheMatchesElsewhereStillArrive) {
  makeDirs(root_, {L"mods", L"versions", L"versions\\1.0"});
  writeGameFile(at(L"mods\\held.jar"), "abc");
  writeGameFile(at(L"versions\\1.0\\client.jar"), "abc");
  makeDirs(second(), {L"mods"});
  writeGameFile(second() + L"\\mods\\cheat.jar", "abc");
  const std::wstring heldMods = at(L"mods");

  struct Case {
    const char* name;
    std::function<bool(int call)> held;  // of the calls on the mods folder, counted from 1
  };
  const Case cases[] = {
      {"every call on it", [](int) { return true; }},
      // Each look at the folder asks its entry (from the game folder's
      // listing, which no oplock on the mods folder holds), then opens it.
      {"its opens only", [](int call) { return call % 2 == 0; }},
  };
  const auto phaseShare = std::chrono::seconds(10);
  for (const Case& c : cases) {
    PhaseRun run(abcRules());
    const SteadyTime start = std::chrono::steady_clock::now();
    const SteadyTime end = start + phaseShare;
    std::chrono::steady_clock::duration took{};
    {
      const test_files::HeldPaths held(
          [&](const std::wstring& path, int call) { return path == heldMods && c.held(call); });
      readMinecraftSources({root_, second()}, noLaunchers, run.context, run.result,
                           [end] { return std::chrono::steady_clock::now() >= end; }, end);
      took = std::chrono::steady_clock::now() - start;
      // Held once, at the size probe: a folder it could not list is not
      // opened again to be read.
      EXPECT_EQ(held.held(), 1) << c.name;
    }
    // The mods have half of the phase: every held call ended within it.
    EXPECT_LT(took, phaseShare / 2) << c.name;
    EXPECT_EQ(kinds(run.findings), (std::vector<std::string>{"mod", "r1 cheat.jar", "r4 cheat.jar", "version",
                                                             "r1 client.jar", "r4 client.jar", "summary"}))
        << c.name;
    EXPECT_TRUE(run.context.notInTime) << c.name;
    EXPECT_EQ(run.result.notes, std::vector<std::string>{"minecraft files"}) << c.name;
  }
}

// A jar whose open is held is given up at heldCallLimit and left unhashed
// (its entry is still reported), and the next jar of the same folder is
// still hashed and matched; the phase says it was cut short.
TEST_F(GameFolder, AJarWhoseOpenIsHeldIsSkippedAndTheNextJarStillMatches) {
  makeDirs(root_, {L"mods", L"versions", L"versions\\1.0"});
  for (const wchar_t* folder : {L"mods", L"versions\\1.0"}) {
    writeGameFile(at(folder) + L"\\held.jar", "abc");
    writeGameFile(at(folder) + L"\\next.jar", "abc");
  }
  struct Case {
    const wchar_t* folder;
    std::vector<std::string> kinds;  // in listing order, which Wine does not sort
  };
  const Case cases[] = {
      {L"mods", {"mod", "mod", "r1 next.jar", "r4 next.jar", "r1 held.jar", "r4 held.jar", "version",
                 "r1 next.jar", "r4 next.jar", "summary"}},
      {L"versions\\1.0", {"mod", "mod", "r1 held.jar", "r4 held.jar", "r1 next.jar", "r4 next.jar", "version",
                          "r1 next.jar", "r4 next.jar", "summary"}},
  };
  for (const Case& c : cases) {
    const std::wstring heldJar = at(c.folder) + L"\\held.jar";
    PhaseRun run(abcRules());
    const auto start = std::chrono::steady_clock::now();
    {
      const test_files::HeldPaths held([&](const std::wstring& path, int) { return path == heldJar; });
      readMinecraftSources({root_}, noLaunchers, run.context, run.result, [] { return false; });
      EXPECT_EQ(held.held(), 1) << u8(c.folder);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, heldCallLimit) << u8(c.folder);
    EXPECT_LT(took, heldCallLimit + std::chrono::seconds(1)) << u8(c.folder);
    // Listing order aside: the held jar has no match where it was held.
    std::vector<std::string> found = kinds(run.findings);
    std::vector<std::string> expected = c.kinds;
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << u8(c.folder);
    for (const Finding& f : run.findings) {
      EXPECT_FALSE(f.evidence.path == u8(heldJar)) << u8(c.folder) << ": " << f.detail;
    }
    EXPECT_TRUE(run.context.notInTime) << u8(c.folder);
    EXPECT_EQ(run.result.notes, std::vector<std::string>{"minecraft files"}) << u8(c.folder);
  }
}

TEST_F(GameFolder, HashMatchesAreCappedPerRuleLikeNameRules) {
  makeDirs(root_, {L"mods"});
  for (int i = 0; i < 102; ++i) writeGameFile(at(L"mods\\copy-" + std::to_wstring(i) + L".jar"), "abc");
  PhaseResult result;
  const std::vector<Finding> findings = collect(abcRules(), [] { return false; }, result);
  std::size_t r1 = 0, r4 = 0;
  for (const Finding& f : findings) {
    r1 += f.ruleId == "r1";
    r4 += f.ruleId == "r4";
  }
  EXPECT_EQ(r1, 100u);
  EXPECT_EQ(r4, 100u);
  EXPECT_EQ(countStarting(findings, "mod "), 102u);
  EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files matches capped"});
}

using MinecraftPhase = test_files::UserFoldersFixture;

TEST_F(MinecraftPhase, GameFoldersAreTheThreeLauncherFoldersInOrder) {
  const std::vector<std::wstring> roots = {path(L"roaming\\.minecraft"), path(L"home\\.lunarclient"),
                                           path(L"roaming\\Badlion Client")};
  EXPECT_EQ(minecraftRoots(), roots);
  // The folders are the system's: the variables of our environment are not.
  setEnv(L"APPDATA", std::wstring());
  setEnv(L"USERPROFILE", std::nullopt);
  EXPECT_EQ(minecraftRoots(), roots);
}

TEST_F(MinecraftPhase, ReportsEachGameFolderAfterTheLauncherSummary) {
  mkdir(L"roaming\\Badlion Client");
  test_files::writeFile(path(L"roaming\\Badlion Client\\launcher_profiles.json"),
                        R"({"profiles":{"b":{"name":"Badlion"}}})");
  mkdir(L"roaming\\.minecraft");
  test_files::writeFile(path(L"roaming\\.minecraft\\launcher_profiles.json"), R"({"profiles":{"o":{}}})");
  // A game folder's name taken by a file is skipped without a finding.
  test_files::writeFile(path(L"home\\.lunarclient"), "x");

  std::vector<Finding> findings;
  PhaseResult result;
  collectMinecraftFiles(rules::RuleSet{}, findings, [] { return false; }, result);
  const std::vector<std::string> got = details(findings);
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_TRUE(startsWith(got[0], "launchers installed: ")) << got[0];
  std::vector<std::string> kinds = findings[0].installedLaunchers;
  std::sort(kinds.begin(), kinds.end());  // one folder's listing order is the file system's
  EXPECT_EQ(kinds, (std::vector<std::string>{"badlion", "lunar", "official"}));
  EXPECT_EQ(got[1], "profile o");
  EXPECT_EQ(got[2], "profile Badlion");
  EXPECT_TRUE(result.notes.empty());
}

// A player who starts the program with APPDATA and USERPROFILE pointing at
// an empty folder hides neither game folder.
TEST_F(MinecraftPhase, FolderVariablesPointedElsewhereHideNoGameFolder) {
  mkdir(L"roaming\\.minecraft");
  mkdir(L"roaming\\.minecraft\\mods");
  writeGameFile(path(L"roaming\\.minecraft\\mods\\official.jar"), "abc");
  mkdir(L"home\\.lunarclient");
  mkdir(L"home\\.lunarclient\\mods");
  writeGameFile(path(L"home\\.lunarclient\\mods\\lunar.jar"), "abc");
  const std::wstring decoy = mkdir(L"decoy");
  setEnv(L"APPDATA", decoy);
  setEnv(L"USERPROFILE", decoy);

  std::vector<Finding> findings;
  PhaseResult result;
  collectMinecraftFiles(abcRules(), findings, [] { return false; }, result);
  const std::vector<std::string> got = details(findings);
  // Per game folder: the mod, then one match for each of the two equal rules.
  ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
  EXPECT_TRUE(startsWith(got[0], "mod official.jar 3 bytes")) << got[0];
  EXPECT_EQ(findings[1].evidence.path, u8(path(L"roaming\\.minecraft\\mods\\official.jar")));
  EXPECT_TRUE(startsWith(got[3], "mod lunar.jar 3 bytes")) << got[3];
  EXPECT_EQ(findings[4].evidence.path, u8(path(L"home\\.lunarclient\\mods\\lunar.jar")));
  // The launcher list comes from the folder scans of Roaming and the profile.
  EXPECT_EQ(got[6], "launchers installed: official (" + u8(path(L"roaming\\.minecraft")) + "), lunar (" +
                        u8(path(L"home\\.lunarclient")) + ")");
  EXPECT_TRUE(result.notes.empty());
}

TEST_F(MinecraftPhase, DeadlineAlreadyPassedLeavesOnlyTheSummaryAndTheNote) {
  mkdir(L"roaming\\.minecraft");
  mkdir(L"roaming\\.minecraft\\versions");
  mkdir(L"roaming\\.minecraft\\versions\\1.8.9");
  std::vector<Finding> findings;
  PhaseResult result;
  int calls = 0;
  collectMinecraftFiles(abcRules(), findings, [&calls] { return ++calls > 0; }, result);
  // The launcher detection itself stops at its first step.
  ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(details(findings));
  EXPECT_EQ(findings[0].detail, "launchers installed: none");
  EXPECT_TRUE(findings[0].hasLaunchers);
  EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"});
  EXPECT_EQ(calls, 1);
}

TEST_F(MinecraftPhase, NoGameFolderAndNoLauncherGivesTheSummaryAlone) {
  std::vector<Finding> findings;
  PhaseResult result;
  collectMinecraftFiles(abcRules(), findings, [] { return false; }, result);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].detail, "launchers installed: none");
  EXPECT_TRUE(findings[0].hasLaunchers);
  EXPECT_TRUE(result.notes.empty());
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "collectors/minecraft_files.h"
#include "collectors/user_folders_fixture.h"
#include "collectors/windows_readers.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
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

std::vector<std::string> profileDetails(const std::string& text) {
  return launcherProfiles(text, minecraftListCap).details;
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
  EXPECT_FALSE(launcherProfiles(unusable[1], minecraftListCap).parsed);
  EXPECT_FALSE(launcherProfiles("", minecraftListCap).parsed);
  EXPECT_TRUE(launcherProfiles(unusable[3], minecraftListCap).parsed);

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
  const LauncherProfiles cut = launcherProfiles(flood, 1000);
  EXPECT_TRUE(cut.parsed);
  EXPECT_TRUE(cut.capped);
  ASSERT_EQ(cut.details.size(), 1000u);
  EXPECT_EQ(cut.details.front(), "profile ");

  const LauncherProfiles exact = launcherProfiles(R"({"profiles":{"a":{},"b":{}}})", 2);
  EXPECT_FALSE(exact.capped);
  EXPECT_EQ(exact.details, (std::vector<std::string>{"profile a", "profile b"}));

  // A name of megabytes is cut to a finding's size at once.
  const std::string longName = R"({"profiles":{"a":{"name":")" + std::string(1 << 20, 'n') + R"("}}})";
  const LauncherProfiles cutName = launcherProfiles(longName, 1000);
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
  HashMatchContext context{hashRules, never, &found};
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

  // A file that could not be hashed matches nothing, not even an empty pattern.
  const std::vector<HashRule> emptyPattern = {{"", "r", "t", "high"}};
  std::vector<Finding> none;
  HashMatchContext unhashable{emptyPattern, never, &none};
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

// One game folder under %TEMP%, removed afterwards.
class GameFolder : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_files::makeTempDir(L"dravik-game"); }
  void TearDown() override { test_files::removeTree(root_); }

  std::vector<Finding> collect(const rules::RuleSet& set, const StopPredicate& stop, PhaseResult& result,
                               bool* finished = nullptr) {
    const std::vector<HashRule> hashRules = hashRulesOf(set);
    std::vector<Finding> findings;
    HashMatchContext context{hashRules, stop, &findings};
    const bool done = collectGameFolders({root_}, context, result);
    if (finished != nullptr) *finished = done;
    return findings;
  }
  std::wstring at(const std::wstring& relative) const { return root_ + L"\\" + relative; }

  std::wstring root_;
};

rules::RuleSet abcRules() {
  rules::RuleSet set;
  set.rules = {rule("r1", "sha256", "high", "Known cheat", abcDigest),
               rule("r2", "sha256", "low", "Upper case", abcDigestUpper),
               rule("r3", "filename_term", "high", "Name", "*.jar"),
               rule("r4", "sha256", "review", "Same digest", abcDigest)};
  return set;
}

TEST_F(GameFolder, ReportsVersionsModsPacksAndProfilesInThatOrder) {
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
  bool finished = false;
  const std::vector<Finding> findings = collect(abcRules(), [] { return false; }, result, &finished);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(result.notes.empty());

  const std::string version = u8(at(L"versions\\1.8.9\\1.8.9.JAR")) + " 3 bytes modified " + knownTimeText;
  const std::string mod = u8(at(L"mods\\a.jar")) + " 3 bytes modified " + knownTimeText;
  const std::vector<std::string> got = details(findings);
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "version 1.8.9");
  EXPECT_EQ(got[1], version);
  EXPECT_EQ(got[2], version);
  EXPECT_TRUE(startsWith(got[3], std::string("mod a.jar 3 bytes modified ") + knownTimeText)) << got[3];
  EXPECT_EQ(got[4], mod);
  EXPECT_EQ(got[5], mod);
  EXPECT_TRUE(startsWith(got[6], std::string("resourcepack pack.zip 3 bytes modified ") + knownTimeText)) << got[6];
  EXPECT_EQ(got[7], "profile Main lastVersionId 1.8.9 gameDir C:\\G");

  EXPECT_EQ(findings[1].ruleId, "r1");
  EXPECT_EQ(findings[2].ruleId, "r4");
  EXPECT_EQ(findings[2].severity, "review");
  EXPECT_EQ(findings[1].evidence.name, "1.8.9.JAR");
  EXPECT_EQ(findings[1].evidence.path, u8(at(L"versions\\1.8.9\\1.8.9.JAR")));
  EXPECT_EQ(findings[4].evidence.sha256, abcDigest);
  for (const std::size_t plain : {0u, 3u, 6u, 7u}) {
    EXPECT_EQ(findings[plain].severity, "clean") << plain;
    EXPECT_EQ(findings[plain].ruleId, "") << plain;
    EXPECT_FALSE(findings[plain].evidence.present) << plain;
  }
  for (const Finding& f : findings) EXPECT_EQ(f.module, "minecraft_files");
}

TEST_F(GameFolder, MissingSubfoldersAndProfilesGiveNothing) {
  PhaseResult result;
  CountingStop stop(1000);
  EXPECT_TRUE(collect(abcRules(), stop.predicate(), result).empty());
  EXPECT_EQ(stop.calls, 2);  // before the folder and before its profiles
  EXPECT_TRUE(result.notes.empty());

  // Names of the subfolders taken by files, and a profiles file that is a folder.
  test_files::writeFile(at(L"versions"), "x");
  test_files::writeFile(at(L"mods"), "x");
  CreateDirectoryW(at(L"launcher_profiles.json").c_str(), nullptr);
  EXPECT_TRUE(collect(abcRules(), [] { return false; }, result).empty());
  EXPECT_TRUE(result.notes.empty());
}

TEST_F(GameFolder, WithoutHashRulesNoJarIsHashed) {
  makeDirs(root_, {L"versions", L"versions\\1.12.2", L"mods"});
  writeGameFile(at(L"versions\\1.12.2\\1.12.2.jar"), "abc");
  writeGameFile(at(L"mods\\a.jar"), "abc");
  rules::RuleSet noHashRules;
  noHashRules.rules = {rule("n", "filename_term", "high", "Name", abcDigest)};

  PhaseResult result;
  CountingStop stop(1000);
  const std::vector<Finding> findings = collect(noHashRules, stop.predicate(), result);
  ASSERT_EQ(findings.size(), 2u) << ::testing::PrintToString(details(findings));
  EXPECT_EQ(findings[0].detail, "version 1.12.2");
  EXPECT_TRUE(startsWith(findings[1].detail, "mod a.jar 3 bytes")) << findings[1].detail;
  // Folder, each entry of versions and mods (their "." and ".." too) and
  // profiles: the version's jars are not even listed.
  EXPECT_EQ(stop.calls, 8);

  // The same tree with a hash rule lists the versions folder once more, after
  // the mods, and asks before each entry of the version folder too.
  CountingStop withRules(1000);
  EXPECT_EQ(collect(abcRules(), withRules.predicate(), result).size(), 6u);
  EXPECT_EQ(withRules.calls, 14);
}

TEST_F(GameFolder, DeadlineAtTheFolderEndsThePhaseWithANote) {
  makeDirs(root_, {L"mods"});
  writeGameFile(at(L"mods\\a.jar"), "abc");
  PhaseResult result;
  bool finished = true;
  EXPECT_TRUE(collect(abcRules(), [] { return true; }, result, &finished).empty());
  EXPECT_FALSE(finished);
  EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"});
}

TEST_F(GameFolder, DeadlineAfterAVersionFolderEndsThePhaseWithANote) {
  makeDirs(root_, {L"versions", L"versions\\1.8.9", L"versions\\1.20.1", L"mods"});
  writeGameFile(at(L"mods\\a.jar"), "abc");
  PhaseResult result;
  bool finished = true;
  CountingStop stop(5);  // false before the folder, "." and ".." and the first version, true before the second
  const std::vector<Finding> findings = collect(rules::RuleSet{}, stop.predicate(), result, &finished);
  EXPECT_FALSE(finished);
  ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(details(findings));
  EXPECT_TRUE(findings[0].detail == "version 1.8.9" || findings[0].detail == "version 1.20.1") << findings[0].detail;
  EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"});
}

TEST_F(GameFolder, DeadlineBetweenTwoModsEndsThePhaseWithANote) {
  makeDirs(root_, {L"mods", L"resourcepacks"});
  writeGameFile(at(L"mods\\a.jar"), "abc");
  writeGameFile(at(L"mods\\b.jar"), "abc");
  writeGameFile(at(L"resourcepacks\\p.zip"), "abc");
  PhaseResult result;
  bool finished = true;
  CountingStop stop(5);  // the folder, "." and ".." and the first mod pass; the second mod does not
  const std::vector<Finding> findings = collect(abcRules(), stop.predicate(), result, &finished);
  EXPECT_FALSE(finished);
  EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"});
  const std::vector<std::string> got = details(findings);
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_TRUE(startsWith(got[0], "mod ")) << got[0];
  EXPECT_EQ(findings[1].ruleId, "r1");
  EXPECT_EQ(findings[2].ruleId, "r4");
  EXPECT_EQ(stop.calls, 5);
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

  // Small enough in bytes, but more values than the JSON reader takes: too
  // large all the same. The document, "profiles", the array and its numbers
  // each count as a value.
  const auto numbers = [](std::size_t count) {
    std::string document = R"({"profiles":{"a":[0)";
    for (std::size_t i = 1; i < count; ++i) document += ",0";
    return document + "]}}";
  };
  test_files::writeFile(at(L"launcher_profiles.json"), numbers(static_cast<std::size_t>(json::maxValues) - 2));
  onlyError("launcher profiles larger than 262144 values for " + path);
  test_files::writeFile(at(L"launcher_profiles.json"), numbers(static_cast<std::size_t>(json::maxValues) - 3));
  EXPECT_EQ(details(collect(rules::RuleSet{}, [] { return false; }, result)), std::vector<std::string>{"profile a"});

  // Held open without sharing by another program.
  HANDLE locked = CreateFileW(at(L"launcher_profiles.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  onlyError("launcher profiles unreadable for " + path);
  CloseHandle(locked);
  EXPECT_TRUE(result.notes.empty());
}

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

std::size_t countStarting(const std::vector<Finding>& findings, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [&](const Finding& f) {
    return f.ruleId.empty() && startsWith(f.detail, prefix);
  }));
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
    bool finished = true;
    CountingStop stop(10);
    collect(abcRules(), stop.predicate(), result, &finished);
    EXPECT_FALSE(finished) << i;
    EXPECT_EQ(stop.calls, 10) << i;
    EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"}) << i;
  }
}

// The mods of every game folder are hashed before any version jar, so a
// version folder full of large jars (or of links to one) cannot use up the
// phase's time before a mod that a rule names is checked.
TEST_F(GameFolder, ModsAreHashedBeforeVersionJarsAndFindingsKeepTheirOrder) {
  makeDirs(root_, {L"versions", L"versions\\1.8.9", L"versions\\1.20", L"mods"});
  writeGameFile(at(L"versions\\1.8.9\\1.8.9.jar"), "abc");
  writeGameFile(at(L"versions\\1.20\\1.20.jar"), "abc");
  makeMany(at(L"versions\\1.20"), L"lib-", L".jar", 20);
  writeGameFile(at(L"mods\\cheat.jar"), "abc");
  const std::string cheat = u8(at(L"mods\\cheat.jar"));

  // Calls before the version jars: the folder, versions "." ".." and two
  // versions, mods "." ".." and one mod, the profiles.
  const int beforeVersionJars = 9;
  struct Case {
    int firstTrue;
    std::size_t versionMatches;  // findings of the two version jars
  };
  const Case cases[] = {{beforeVersionJars + 1, 0}, {beforeVersionJars + 6, 0}, {1000, 4}};
  for (const Case& c : cases) {
    PhaseResult result;
    bool finished = true;
    CountingStop stop(c.firstTrue);
    const std::vector<Finding> findings = collect(abcRules(), stop.predicate(), result, &finished);
    std::vector<std::string> matched;
    std::size_t versionMatches = 0;
    for (const Finding& f : findings) {
      if (f.ruleId.empty()) continue;
      if (f.evidence.path == cheat) {
        matched.push_back(f.ruleId);
      } else {
        ++versionMatches;
      }
    }
    EXPECT_EQ(matched, (std::vector<std::string>{"r1", "r4"})) << c.firstTrue;
    EXPECT_EQ(versionMatches, c.versionMatches) << c.firstTrue;
    EXPECT_EQ(finished, c.firstTrue == 1000) << c.firstTrue;
    EXPECT_EQ(result.notes, finished ? std::vector<std::string>{} : std::vector<std::string>{"minecraft files"})
        << c.firstTrue;
    // Whatever was found, versions come first, then the version jars'
    // matches, then the mod and its matches.
    std::vector<std::string> kinds;
    for (const Finding& f : findings) {
      const std::string kind = startsWith(f.detail, "version ") ? "version"
                               : startsWith(f.detail, "mod ")   ? "mod"
                               : f.evidence.path == cheat       ? "mod match"
                                                                : "version match";
      if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    const std::vector<std::string> expected =
        finished ? std::vector<std::string>{"version", "version match", "mod", "mod match"}
                 : std::vector<std::string>{"version", "mod", "mod match"};
    EXPECT_EQ(kinds, expected) << c.firstTrue;
  }

  // Two game folders: the second one's mods are hashed before the first
  // one's version jars. Each folder costs 9 calls before any version jar;
  // a stop at the first call after both is met in the version jars, with
  // both mods already matched.
  const std::wstring second = test_files::makeTempDir(L"dravik-game-2");
  makeDirs(second, {L"versions", L"versions\\1.21", L"versions\\1.21.1", L"mods"});
  writeGameFile(second + L"\\versions\\1.21\\1.21.jar", "abc");
  writeGameFile(second + L"\\mods\\other.jar", "abc");
  const std::string other = u8(second + L"\\mods\\other.jar");
  {
    const std::vector<HashRule> hashRules = hashRulesOf(abcRules());
    std::vector<Finding> findings;
    PhaseResult result;
    CountingStop stop(2 * beforeVersionJars + 1);
    HashMatchContext context{hashRules, stop.predicate(), &findings};
    EXPECT_FALSE(collectGameFolders({root_, second}, context, result));
    std::vector<std::string> matched;
    for (const Finding& f : findings) {
      if (!f.ruleId.empty()) matched.push_back(f.evidence.path + " " + f.ruleId);
    }
    EXPECT_EQ(matched, (std::vector<std::string>{cheat + " r1", cheat + " r4", other + " r1", other + " r4"}));
    EXPECT_EQ(result.notes, std::vector<std::string>{"minecraft files"});
  }
  test_files::removeTree(second);
}

TEST_F(GameFolder, EveryListIsCappedWithOneNoteEachAndJarsPastTheCapAreStillHashed) {
  makeDirs(root_, {L"versions", L"mods", L"resourcepacks"});
  makeMany(at(L"versions"), L"1.", L"", minecraftListCap + 1, true);
  makeMany(at(L"mods"), L"decoy-", L".txt", minecraftListCap + 5);
  writeGameFile(at(L"mods\\zz-cheat.jar"), "abc");
  makeMany(at(L"resourcepacks"), L"pack-", L".zip", minecraftListCap + 1);
  std::string profiles = R"({"profiles":{)";
  for (std::size_t i = 0; i <= minecraftListCap; ++i) profiles += std::string(i == 0 ? "" : ",") + "\"p\":{}";
  test_files::writeFile(at(L"launcher_profiles.json"), profiles + "}}");

  PhaseResult result;
  bool finished = false;
  const std::vector<Finding> findings = collect(abcRules(), [] { return false; }, result, &finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(countStarting(findings, "version "), minecraftListCap);
  EXPECT_EQ(countStarting(findings, "mod "), minecraftListCap);
  EXPECT_EQ(countStarting(findings, "resourcepack "), minecraftListCap);
  EXPECT_EQ(countStarting(findings, "profile "), minecraftListCap);
  // Wherever the listing put it, the jar was checked.
  std::vector<std::string> matched;
  for (const Finding& f : findings) {
    if (!f.ruleId.empty()) matched.push_back(f.ruleId + " " + f.evidence.name);
  }
  EXPECT_EQ(matched, (std::vector<std::string>{"r1 zz-cheat.jar", "r4 zz-cheat.jar"}));
  EXPECT_EQ(result.notes, (std::vector<std::string>{"minecraft files versions capped", "minecraft files mods capped",
                                                    "minecraft files resource packs capped",
                                                    "minecraft files profiles capped"}));

  // A second game folder full of the same adds findings, never a second note.
  collect(abcRules(), [] { return false; }, result);
  EXPECT_EQ(result.notes.size(), 4u);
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
    const StopPredicate never = [] { return false; };
    HashMatchContext context{hashRules, never, &findings};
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
  EXPECT_TRUE(isOwnFolder(at(L"mods")));
  EXPECT_FALSE(isOwnFolder(at(L"resourcepacks")));
  EXPECT_FALSE(isOwnFolder(at(L"versions")));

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
  EXPECT_FALSE(isOwnFolder(link)) << u8(link);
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
  // The launcher list comes from the folder scans of Roaming and the profile.
  EXPECT_EQ(got[0], "launchers installed: official (" + u8(path(L"roaming\\.minecraft")) + "), lunar (" +
                        u8(path(L"home\\.lunarclient")) + ")");
  EXPECT_TRUE(startsWith(got[1], "mod official.jar 3 bytes")) << got[1];
  EXPECT_EQ(findings[2].evidence.path, u8(path(L"roaming\\.minecraft\\mods\\official.jar")));
  EXPECT_TRUE(startsWith(got[4], "mod lunar.jar 3 bytes")) << got[4];
  EXPECT_EQ(findings[5].evidence.path, u8(path(L"home\\.lunarclient\\mods\\lunar.jar")));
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

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "collectors/java_arguments.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

using Args = std::vector<std::string>;

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

TEST(IsMinecraftJava, ExecutablePathOrAnyArgumentDecides) {
  struct Case {
    const char* exe;
    Args args;
    bool expected;
  };
  const Case cases[] = {
      {"C:\\Users\\a\\.lunarclient\\jre\\bin\\javaw.exe", {}, true},
      {"C:\\Program Files\\BADLION Client\\javaw.exe", {}, true},
      {"C:\\Java\\bin\\javaw.exe", {"-Xmx2G", "Net.Minecraft.Client.Main.Main"}, true},
      {"", {"-cp", "launchwrapper-1.12.jar"}, true},
      {"", {"--gameDir", "C:\\x\\LUNAR"}, true},
      {"C:\\Java\\bin\\java.exe", {"-jar", "server.jar", "nogui"}, false},
      {"", {}, false},
      // Only ASCII letters fold: a Cyrillic look-alike is not the word.
      {"", {"\xD0\x9C" "inecraft"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isMinecraftJava(c.exe, c.args), c.expected) << c.exe;
}

TEST(LauncherFromPath, FirstMarkerInFixedOrderWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\a\\AppData\\Roaming\\.minecraft\\Lunar", "lunar"},
      {"C:\\Games\\Badlion Client\\minecraft", "badlion"},
      {"D:\\SK-LAUNCHER\\app.exe", "sklauncher"},
      {"C:\\Users\\a\\SKlauncher\\sklauncher.jar", "sklauncher"},
      {"C:\\Program Files (x86)\\Minecraft Launcher\\MinecraftLauncher.exe", "official"},
      {"C:\\Program Files\\Java\\bin\\javaw.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(launcherFromPath(c.first), c.second) << c.first;
}

TEST(MainClassOf, SkipsJvmOptionsAndTheirValues) {
  const std::pair<Args, const char*> cases[] = {
      {{"-Xmx2G", "-cp", "a.jar;b.jar", "net.minecraft.client.main.Main", "--username", "x"},
       "net.minecraft.client.main.Main"},
      {{"-jar", "launcher.jar"}, "launcher.jar"},
      {{"-jar", "-weird"}, "-weird"},  // whatever follows -jar
      {{"-jar"}, ""},
      {{"-cp"}, ""},
      {{"-Xmx1G", "", "net.minecraft.client.main.Main"}, ""},
      {{"--add-opens", "java.base/java.io=ALL-UNNAMED", "--module-path", "mods", "-p", "x", "--limit-modules",
        "java.base", "-m", "a/b.Main", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
       "cpw.mods.bootstraplauncher.BootstrapLauncher"},
      // Only the exact option spellings take a value.
      {{"-CP", "a.jar", "Main"}, "a.jar"},
      {{"-Dx=1", "-XX:+UseG1GC"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mainClassOf(c.first), c.second) << c.second;
}

TEST(GameVersionOf, OptionFirstThenVersionsFolderElement) {
  const std::pair<Args, const char*> cases[] = {
      {{"--version", "1.20.1"}, "1.20.1"},
      {{"-cp", "C:\\m\\versions\\1.8.9\\1.8.9.jar", "--version", "fabric-1.20"}, "fabric-1.20"},
      {{"-Djava.library.path=C:\\Users\\a\\.minecraft\\versions\\1.8.9\\natives"}, "1.8.9"},
      {{"C:\\.minecraft\\Versions\\1.12.2\\1.12.2.jar"}, "1.12.2"},
      {{"a.jar;C:/mc/VERSIONS/Forge 1.16.5/x.jar"}, "Forge 1.16.5"},
      {{"versions/1.7.10;rest"}, "1.7.10"},
      {{"C:\\MyVersions\\1.0\\a.jar"}, ""},
      {{"C:\\.minecraft\\versions"}, ""},
      {{"C:\\.minecraft\\versions\\"}, ""},
      // A "versions" that does not count does not hide a later one.
      {{"C:\\versionsx\\versions\\;C:\\b\\versions\\1.19\\c.jar"}, "1.19"},
      {{"--version"}, ""},
      {{"x", "--version"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gameVersionOf(c.first), c.second) << c.second;
}

rules::Rule rule(const char* id, const char* type, const char* severity, const char* pattern) {
  return rules::Rule{id, type, severity, std::string("title ") + id, pattern};
}

TEST(MatchJvmArgs, EveryJvmArgRuleInArgumentThenRuleOrder) {
  rules::RuleSet set;
  set.rules = {rule("r1", "jvm_arg", "high", "-javaagent:"), rule("r2", "process_name", "high", "agent"),
               rule("r3", "jvm_arg", "medium", "CHEAT"), rule("r4", "JVM_ARG", "high", "x")};
  const Args args = {"-javaagent:C:\\nowhere-dravik\\cheat.jar", "-Xmx2G", "--cheat"};
  const std::vector<JvmArgMatch> matches = matchJvmArgs(set, args, {});
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].ruleId, "r1");
  EXPECT_EQ(matches[0].title, "title r1");
  EXPECT_EQ(matches[0].severity, "high");
  EXPECT_EQ(matches[0].argument, args[0]);
  EXPECT_EQ(matches[1].ruleId, "r3");
  EXPECT_EQ(matches[1].argument, args[0]);
  EXPECT_EQ(matches[2].ruleId, "r3");
  EXPECT_EQ(matches[2].severity, "medium");
  EXPECT_EQ(matches[2].argument, "--cheat");

  // An empty pattern is contained in every argument.
  rules::RuleSet empty;
  empty.rules = {rule("e", "jvm_arg", "low", "")};
  EXPECT_EQ(matchJvmArgs(empty, {"a", ""}, {}).size(), 2u);
  EXPECT_TRUE(matchJvmArgs(set, {}, {}).empty());
}

class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::makeTempDir(L"dravik-jvmargs");
    trusted_ = root_ + L"\\.minecraft";
    CreateDirectoryW(trusted_.c_str(), nullptr);
    CreateDirectoryW((root_ + L"\\.minecraft2").c_str(), nullptr);
    test_files::writeFile(trusted_ + L"\\agent.jar", "jar");
    test_files::writeFile(root_ + L"\\.minecraft2\\agent.jar", "jar");
    test_files::writeFile(root_ + L"\\outside.jar", "jar");
    appendFinalPath(folders_, trusted_);
    ASSERT_EQ(folders_.size(), 1u);
    set_.rules = {rule("agent", "jvm_arg", "high", "agent"), rule("jar", "jvm_arg", "low", ".jar")};
  }
  void TearDown() override { test_files::removeTree(root_); }

  std::size_t matchCount(const std::wstring& path, const std::string& suffix = "") {
    return matchJvmArgs(set_, {"-javaagent:" + toUtf8(path) + suffix}, folders_).size();
  }

  std::wstring root_;
  std::wstring trusted_;
  std::vector<std::wstring> folders_;
  rules::RuleSet set_;
};

TEST_F(TrustedFolderTest, FileInsideTrustedFolderIsNeverExamined) {
  EXPECT_EQ(matchCount(trusted_ + L"\\agent.jar", "=options"), 0u);
  EXPECT_EQ(matchCount(trusted_ + L"\\agent.jar"), 0u);
  // Containment ignores letter case and is decided on final paths.
  EXPECT_EQ(matchCount(upper(trusted_) + L"\\AGENT.JAR"), 0u);
  EXPECT_EQ(matchCount(root_ + L"\\sub\\..\\.minecraft\\agent.jar"), 0u);
  std::vector<std::wstring> upperFolders = {upper(folders_[0])};
  EXPECT_TRUE(matchJvmArgs(set_, {"-javaagent:" + toUtf8(trusted_) + "\\agent.jar"}, upperFolders).empty());
}

TEST_F(TrustedFolderTest, EverythingElseIsMatchedNormally) {
  EXPECT_EQ(matchCount(root_ + L"\\outside.jar", "=x"), 2u);
  EXPECT_EQ(matchCount(root_ + L"\\.minecraft2\\agent.jar"), 2u);  // shares a prefix only
  EXPECT_EQ(matchCount(trusted_ + L"\\missing-agent.jar"), 2u);    // no final path
  EXPECT_EQ(matchCount(trusted_, "=agent.jar"), 2u);               // the folder itself
  // No value after ':' or before '=' ends the test too.
  EXPECT_EQ(matchJvmArgs(set_, {"-javaagent:=agent.jar"}, folders_).size(), 2u);
  // Without a leading '-' the argument is no option.
  EXPECT_EQ(matchJvmArgs(set_, {"x:" + toUtf8(trusted_) + "\\agent.jar"}, folders_).size(), 2u);
  // An empty trusted folder text trusts nothing.
  EXPECT_EQ(matchJvmArgs(set_, {"-javaagent:" + toUtf8(trusted_) + "\\agent.jar"}, {L""}).size(), 2u);
}

TEST(AppendFinalPath, AddsOnlyExistingPathsInFinalForm) {
  const std::wstring dir = test_files::makeTempDir(L"dravik-final");
  std::vector<std::wstring> folders;
  appendFinalPath(folders, L"");
  appendFinalPath(folders, dir + L"\\missing");
  EXPECT_TRUE(folders.empty());
  appendFinalPath(folders, dir);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], finalPathOf(dir).value());
  EXPECT_EQ(folders[0].rfind(L"\\\\?\\", 0), 0u);
  test_files::removeTree(dir);
}

class AttributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_files::makeTempDir(L"dravik-attr");
    for (const wchar_t* sub : {L"\\Badlion Client", L"\\Badlion Client\\jre", L"\\.minecraft", L"\\.lunarclient",
                               L"\\elsewhere"}) {
      CreateDirectoryW((root_ + sub).c_str(), nullptr);
    }
    test_files::writeFile(root_ + L"\\Badlion Client\\jre\\javaw.exe", "exe");
    test_files::writeFile(root_ + L"\\elsewhere\\javaw.exe", "exe");
    // An empty location is never matched; the lunar entry comes first but
    // holds nothing the tests use.
    locations_.push_back(LauncherLocation{L"", "sklauncher"});
    add(L"\\.lunarclient", "lunar");
    add(L"\\Badlion Client", "badlion");
    add(L"\\.minecraft", "official");
  }
  void TearDown() override { test_files::removeTree(root_); }

  void add(const std::wstring& sub, const char* kind) {
    const std::optional<std::wstring> path = finalPathOf(root_ + sub);
    ASSERT_TRUE(path.has_value());
    locations_.push_back(LauncherLocation{*path, kind});
  }

  std::wstring root_;
  std::vector<LauncherLocation> locations_;
};

TEST_F(AttributionTest, ExecutableFolderDecidesBeforeArguments) {
  const LauncherAttribution a = attributeLauncher(root_ + L"\\Badlion Client\\jre\\javaw.exe",
                                                  {"-Dminecraft.launcher.brand=lunarclient", "--version", "1.8.9",
                                                   "com.moonsworth.lunar.genesis.Genesis"},
                                                  locations_);
  EXPECT_EQ(a.launcher, "badlion");
  EXPECT_EQ(a.via, "exe_path");
  EXPECT_EQ(a.version, "1.8.9");

  // The location itself counts too, in any letter case of the location.
  std::vector<LauncherLocation> upperLocations = {{upper(locations_[2].path), "badlion"}};
  EXPECT_EQ(attributeLauncher(root_ + L"\\Badlion Client", {}, upperLocations).via, "exe_path");
}

TEST_F(AttributionTest, GameFolderThenBrandThenMainClass) {
  const std::string outside = toUtf8(root_ + L"\\elsewhere\\javaw.exe");
  const std::string mcDir = toUtf8(root_ + L"\\.minecraft");
  struct Case {
    Args args;
    const char* launcher;
    const char* via;
  };
  const Case cases[] = {
      {{"--gameDir", mcDir, "-Dminecraft.launcher.brand=lunar"}, "official", "game_dir"},
      // Only the first --gameDir is looked at; a missing folder falls through.
      {{"--gameDir", toUtf8(root_ + L"\\missing"), "--gameDir", mcDir, "Main"}, "other", "main_class"},
      {{"--gamedir", mcDir}, "other", "main_class"},  // a value is the class here: --gamedir is no option
      {{"-Dminecraft.launcher.brand=Lunar Client 3.2", "Main"}, "lunar", "game_dir"},
      {{"-Dminecraft.launcher.brand=badlion"}, "badlion", "game_dir"},
      {{"-Dminecraft.launcher.brand=SKlauncher"}, "sklauncher", "game_dir"},
      {{"-Dminecraft.launcher.brand=sk-launcher"}, "sklauncher", "game_dir"},
      {{"-Dminecraft.launcher.brand=minecraft-launcher-2"}, "official", "game_dir"},
      {{"-Dminecraft.launcher.brand=MineCraft"}, "official", "game_dir"},
      {{"-Dminecraft.launcher.brand=minecraft2"}, "other", "game_dir"},
      {{"-Dminecraft.launcher.brand=MyLauncher"}, "other", "game_dir"},
      {{"-Dminecraft.launcher.brand=", "net.minecraft.client.main.Main"}, "official", "main_class"},
      {{"-Dminecraft.launcher.brand=", "-Dminecraft.launcher.brand=badlion"}, "badlion", "game_dir"},
      {{"com.moonsworth.lunar.genesis.Genesis"}, "lunar", "main_class"},
      {{"-cp", "x.jar", "net.badlion.client.Wrapper"}, "badlion", "main_class"},
      {{"net.minecraft.client.main.Main"}, "official", "main_class"},
      {{"net.minecraftforge.Main"}, "other", "main_class"},
      {{"cpw.mods.bootstraplauncher.BootstrapLauncher"}, "other", "main_class"},
      {{"-Xmx2G"}, "unknown", "unknown"},
      {{}, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    const LauncherAttribution a = attributeLauncher(toWide(outside), c.args, locations_);
    EXPECT_EQ(a.launcher, c.launcher) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(a.via, c.via) << (c.args.empty() ? "" : c.args[0]);
  }
  // A missing or empty executable path only skips the first clue.
  EXPECT_EQ(attributeLauncher(L"", {"--gameDir", mcDir, "x"}, locations_).launcher, "official");
  EXPECT_EQ(attributeLauncher(root_ + L"\\nope.exe", {"--gameDir", mcDir, "x"}, locations_).via, "game_dir");
  // --gameDir in last place has no folder.
  EXPECT_EQ(attributeLauncher(L"", {"Main", "--gameDir"}, locations_).via, "main_class");
  // Without locations no folder clue applies.
  EXPECT_EQ(attributeLauncher(L"", {"--gameDir", mcDir, "x"}, {}).via, "main_class");
}

}  // namespace

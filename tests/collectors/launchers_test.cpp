#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collectors/launchers.h"
#include "collectors/registry_fixture.h"
#include "collectors/sleeping_child.h"
#include "collectors/user_folders_fixture.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

const wchar_t* const uninstallList = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string u8(const std::wstring& text) { return toUtf8(text); }

// Hits as one comparable text each: "name|path|via".
std::vector<std::string> describe(const std::vector<LauncherHit>& hits) {
  std::vector<std::string> out;
  for (const LauncherHit& hit : hits) out.push_back(hit.name + "|" + hit.path + "|" + hit.via);
  return out;
}

std::vector<std::string> describe(const std::vector<LauncherLocation>& locations) {
  std::vector<std::string> out;
  for (const LauncherLocation& location : locations) out.push_back(location.launcher + "|" + u8(location.path));
  return out;
}

std::wstring uniqueName(const wchar_t* prefix) { return prefix + std::to_wstring(GetCurrentProcessId()); }

using LauncherFolders = test_files::UserFoldersFixture;

TEST(AddLauncherHit, KeepsTheFirstHitOfEachKind) {
  std::vector<LauncherHit> hits;
  EXPECT_TRUE(addLauncherHit(hits, "lunar", "C:\\a", "scan"));
  EXPECT_FALSE(addLauncherHit(hits, "lunar", "C:\\b", "registry"));
  EXPECT_TRUE(addLauncherHit(hits, "official", "", "running"));
  // Kinds compare exactly: a different spelling is another kind.
  EXPECT_TRUE(addLauncherHit(hits, "Lunar", "C:\\c", "scan"));
  EXPECT_EQ(describe(hits), (std::vector<std::string>{"lunar|C:\\a|scan", "official||running", "Lunar|C:\\c|scan"}));
}

TEST_F(LauncherFolders, SearchRootsAreTheSystemFoldersWhateverTheEnvironmentSays) {
  const std::vector<std::wstring> roots = {
      path(L"pf"),
      path(L"pf86"),
      path(L"local\\Programs"),
      path(L"local"),
      path(L"roaming"),
      path(L"home"),
      path(L"roaming\\Microsoft\\Windows\\Start Menu\\Programs"),
      path(L"data\\Microsoft\\Windows\\Start Menu\\Programs"),
  };
  EXPECT_EQ(launcherSearchRoots(), roots);

  // Variables unset, empty or pointing at an empty folder hide nothing.
  setEnv(L"ProgramFiles(x86)", std::nullopt);
  setEnv(L"LOCALAPPDATA", std::wstring());
  setEnv(L"ProgramData", std::nullopt);
  setEnv(L"APPDATA", mkdir(L"decoy"));
  setEnv(L"ProgramFiles", path(L"decoy"));
  EXPECT_EQ(launcherSearchRoots(), roots);
}

TEST_F(LauncherFolders, FolderScanClassifiesEntryNamesOncePerKind) {
  mkdir(L"pf\\Lunar Client");
  mkdir(L"pf\\Common Files");
  mkdir(L"roaming\\.minecraft");
  mkdir(L"home\\.lunarclient");  // a second "lunar": the first root decides
  test_files::writeFile(path(L"home\\badlion-installer.exe"), "MZ");
  test_files::writeFile(path(L"data\\SK-Launcher.jar"), "PK");
  // Only entry names count, not the root's own path, and nothing below them.
  mkdir(L"minecraft-root");
  test_files::writeFile(path(L"minecraft-root\\readme.txt"), "x");
  mkdir(L"pf\\Common Files\\Minecraft Launcher");
  // A root that is a file is no folder to list, whatever its name.
  test_files::writeFile(path(L"lunar.txt"), "x");

  const std::vector<LauncherHit> hits = scanLauncherFolders({
      path(L"pf"),
      L"",
      path(L"missing"),
      path(L"lunar.txt"),
      path(L"minecraft-root"),
      path(L"roaming"),
      path(L"home"),
      path(L"data"),
  });
  EXPECT_EQ(describe(hits), (std::vector<std::string>{
                                "lunar|" + u8(path(L"pf\\Lunar Client")) + "|scan",
                                "official|" + u8(path(L"roaming\\.minecraft")) + "|scan",
                                "badlion|" + u8(path(L"home\\badlion-installer.exe")) + "|scan",
                                "sklauncher|" + u8(path(L"data\\SK-Launcher.jar")) + "|scan",
                            }));
  EXPECT_TRUE(scanLauncherFolders({}).empty());
}

TEST(ReadUninstallLaunchers, TakesDisplayNameKindsWithLocationOrName) {
  const registry_fixture::ScopedKey list(HKEY_CURRENT_USER, registry_fixture::testKeyPath(L"uninstall"));
  list.setText(L"a-official", L"DisplayName", L"Minecraft Launcher");
  list.setText(L"a-official", L"InstallLocation", L"");
  const std::wstring lunar = L"Lunar Client";
  list.set(L"b-expand", L"DisplayName", REG_EXPAND_SZ, lunar.c_str(), (lunar.size() + 1) * sizeof(wchar_t));
  list.setText(L"b-expand", L"InstallLocation", L"C:\\Games\\Lunar Client");
  list.setText(L"c-other", L"DisplayName", L"7-Zip");
  list.setText(L"c-other", L"InstallLocation", L"C:\\Games\\lunar");
  list.setText(L"d-badlion", L"DisplayName", L"Badlion Client");
  list.setText(L"d-badlion", L"InstallLocation", L"C:\\Games\\Badlion Client");
  list.setText(L"e-second-official", L"DisplayName", L"Minecraft Dungeons");
  list.setText(L"e-second-official", L"InstallLocation", L"D:\\Dungeons");
  list.setText(L"f-sk", L"DisplayName", L"SKLauncher");  // already found by an earlier source
  list.addSubkey(L"g-empty");

  std::vector<LauncherHit> hits = {{"sklauncher", "C:\\sk", "scan"}};
  readUninstallLaunchers(HKEY_CURRENT_USER, list.path(), hits);
  EXPECT_EQ(describe(hits), (std::vector<std::string>{
                                "sklauncher|C:\\sk|scan",
                                "official|Minecraft Launcher|registry",
                                "badlion|C:\\Games\\Badlion Client|registry",
                            }));

  std::vector<LauncherHit> none;
  readUninstallLaunchers(HKEY_CURRENT_USER, list.path() + L"\\missing", none);
  EXPECT_TRUE(none.empty());
}

TEST(LauncherText, ValuesAreReadOnlyUpToTheLongestPath) {
  // A name padded to the longest path still names its launcher; one
  // character more and the value is not read at all. An install location
  // longer than a path is no place: the name stands in for it.
  const registry_fixture::ScopedKey list(HKEY_CURRENT_USER, registry_fixture::testKeyPath(L"uninstall-long"));
  std::wstring atLimit = L"Lunar Client";
  atLimit.resize(maxLauncherTextChars, L' ');
  list.setText(L"a", L"DisplayName", atLimit);
  list.setText(L"a", L"InstallLocation", L"C:\\" + std::wstring(40000, L'x'));
  std::wstring pastLimit = L"Badlion Client";
  pastLimit.resize(maxLauncherTextChars + 1, L' ');
  list.setText(L"b", L"DisplayName", pastLimit);
  list.setText(L"b", L"InstallLocation", L"C:\\Badlion");
  std::vector<LauncherHit> hits;
  readUninstallLaunchers(HKEY_CURRENT_USER, list.path(), hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "lunar");
  EXPECT_EQ(hits[0].path, u8(atLimit));
}

// Every source asks its stop before each entry it is given, so a list the
// player makes as long as they like ends there, and once it answered true
// the source asks no more.
TEST_F(LauncherFolders, EverySourceAsksItsStopBeforeEachEntry) {
  const std::wstring folder = mkdir(L"many");
  test_files::writeFile(folder + L"\\lunar.exe", "MZ");
  for (int i = 0; i < 20; ++i) test_files::writeFile(folder + L"\\other-" + std::to_wstring(i), "");
  const registry_fixture::ScopedKey list(HKEY_CURRENT_USER, registry_fixture::testKeyPath(L"uninstall-many"));
  for (int i = 0; i < 20; ++i) list.setText(L"entry-" + std::to_wstring(i), L"DisplayName", L"Some program");

  const std::vector<std::pair<const char*, std::function<void(const StopPredicate&)>>> sources = {
      {"folders", [&](const StopPredicate& stop) { scanLauncherFolders({folder, folder}, stop); }},
      {"uninstall keys", [&](const StopPredicate& stop) {
         std::vector<LauncherHit> hits;
         EXPECT_FALSE(readUninstallLaunchers(HKEY_CURRENT_USER, list.path(), hits, stop));
       }},
      {"processes", [&](const StopPredicate& stop) {
         std::vector<LauncherHit> hits;
         detectRunningLaunchers(hits, stop);
       }},
  };
  for (const auto& source : sources) {
    for (const int firstTrue : {1, 2, 4}) {
      int calls = 0;
      source.second([&calls, firstTrue] { return ++calls >= firstTrue; });
      EXPECT_EQ(calls, firstTrue) << source.first;
    }
  }
  std::vector<LauncherHit> hits;
  EXPECT_TRUE(readUninstallLaunchers(HKEY_CURRENT_USER, list.path(), hits, [] { return false; }));
}

// A running copy of this test program, ended again by the fixture.
class RunningCopy : public ::testing::Test {
 protected:
  void TearDown() override {
    for (test_files::SleepingChild& child : children_) test_files::stopSleepingChild(child);
  }
  const std::wstring& start(const std::wstring& folderPrefix, const std::wstring& exeName) {
    children_.emplace_back();
    test_files::startSleepingChild(children_.back(), folderPrefix, exeName, L"");
    return children_.back().path;
  }
  std::vector<test_files::SleepingChild> children_;
};

TEST_F(RunningCopy, RunningProcessesAreClassifiedByImagePath) {
  // Only its folder names the game; then only the executable names a launcher.
  const std::wstring java = start(L".minecraft", L"javaw.exe");
  const std::wstring lunar = start(L"dravik-bin", L"LunarClient.exe");
  ASSERT_FALSE(HasFatalFailure());

  std::vector<LauncherHit> hits = {{"badlion", "", "scan"}};
  detectRunningLaunchers(hits);
  const std::vector<std::string> found = describe(hits);
  ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
  EXPECT_EQ(found[0], "badlion||scan");
  // Snapshot order is the system's: look the two up.
  EXPECT_NE(std::find(found.begin(), found.end(), "official|" + u8(java) + "|running"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "lunar|" + u8(lunar) + "|running"), found.end());
}

TEST_F(LauncherFolders, DetectLaunchersCombinesSourcesInOrder) {
  // Nothing in the fixture tree, the prefix's Uninstall lists or its
  // processes names a launcher.
  EXPECT_EQ(describe(detectLaunchers().hits), std::vector<std::string>{});

  mkdir(L"roaming\\.minecraft");
  const std::wstring entry = std::wstring(uninstallList) + L"\\" + uniqueName(L"dravik-test-");
  const registry_fixture::ScopedKey official(HKEY_CURRENT_USER, entry + L"-a");
  official.setText(L"", L"DisplayName", L"Minecraft Launcher");  // the folder scan found "official" first
  const registry_fixture::ScopedKey sk(HKEY_CURRENT_USER, entry + L"-b");
  sk.setText(L"", L"DisplayName", L"SKlauncher 3.2");
  test_files::SleepingChild running;
  test_files::startSleepingChild(running, L"dravik-bin", L"lunar-client.exe", L"");
  EXPECT_EQ(describe(detectLaunchers().hits), (std::vector<std::string>{
                                             "official|" + u8(path(L"roaming\\.minecraft")) + "|scan",
                                             "sklauncher|SKlauncher 3.2|registry",
                                             "lunar|" + u8(running.path) + "|running",
                                         }));
  test_files::stopSleepingChild(running);
}

TEST_F(LauncherFolders, DetectionEndsAtItsStop) {
  mkdir(L"roaming\\.minecraft");
  mkdir(L"home\\.lunarclient");
  const LauncherDetection all = detectLaunchers();
  ASSERT_EQ(all.hits.size(), 2u);
  EXPECT_FALSE(all.cutShort);

  const LauncherDetection never = detectLaunchers([] { return false; });
  EXPECT_EQ(describe(never.hits), describe(all.hits));
  EXPECT_FALSE(never.cutShort);

  const LauncherDetection stopped = detectLaunchers([] { return true; });
  EXPECT_TRUE(stopped.hits.empty());
  EXPECT_TRUE(stopped.cutShort);

  // Asked before each source and each entry; once it answered true, never
  // again, and no later source runs.
  int calls = 0;
  const LauncherDetection later = detectLaunchers([&calls] { return ++calls >= 3; });
  EXPECT_LT(later.hits.size(), all.hits.size());
  EXPECT_TRUE(later.cutShort);
  EXPECT_EQ(calls, 3);
}

// 100,000 entries with long names in the user's own Uninstall list need no
// rights: they may use up the list's share of the detection, never the
// share of the processes after it.
TEST_F(LauncherFolders, AFloodedUninstallListLeavesTheProcessesTheirShare) {
  const std::wstring entry = std::wstring(uninstallList) + L"\\" + uniqueName(L"dravik-flood-");
  std::vector<std::unique_ptr<registry_fixture::ScopedKey>> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back(std::make_unique<registry_fixture::ScopedKey>(HKEY_CURRENT_USER, entry + std::to_wstring(i)));
    flood.back()->setText(L"", L"DisplayName", L"Some program " + std::wstring(2000, L'x'));
  }
  test_files::SleepingChild running;
  test_files::startSleepingChild(running, L"dravik-bin", L"lunar-client.exe", L"");

  // Every entry any source reads costs one second of a 300-second share,
  // whose end the stop says too, as the phase's own stop does.
  const SteadyTime end = SteadyTime{} + std::chrono::seconds(300);
  SteadyTime clock{};
  const StopPredicate stop = [&clock, end] {
    clock += std::chrono::seconds(1);
    return clock >= end;
  };
  const LauncherDetection detection = detectLaunchers(stop, end, [&clock] { return clock; });
  test_files::stopSleepingChild(running);
  EXPECT_TRUE(detection.cutShort);
  EXPECT_LE(clock, SteadyTime{} + std::chrono::seconds(301));
  const std::vector<std::string> found = describe(detection.hits);
  EXPECT_NE(std::find(found.begin(), found.end(), "lunar|" + u8(running.path) + "|running"), found.end())
      << ::testing::PrintToString(found);
}

TEST_F(LauncherFolders, KnownLocationsListExistingFoldersInTableOrder) {
  mkdir(L"roaming\\.minecraft");
  mkdir(L"pf86\\Minecraft Launcher");
  mkdir(L"local\\Programs\\lunarclient");
  mkdir(L"local\\Lunar Client");
  mkdir(L"roaming\\Badlion Client");
  mkdir(L"pf\\Badlion");
  mkdir(L"pf86\\Badlion");
  mkdir(L"home\\.lunarclient");

  // A location as describe() shows it: kind and final path of the folder.
  const auto at = [this](const char* kind, const wchar_t* relative) {
    return std::string(kind) + "|" + u8(L"\\\\?\\" + path(relative));
  };
  EXPECT_EQ(describe(knownLauncherLocations()), (std::vector<std::string>{
                                                    at("official", L"roaming\\.minecraft"),
                                                    at("official", L"pf86\\Minecraft Launcher"),
                                                    at("lunar", L"home\\.lunarclient"),
                                                    at("lunar", L"local\\Programs\\lunarclient"),
                                                    at("lunar", L"local\\Lunar Client"),
                                                    at("badlion", L"roaming\\Badlion Client"),
                                                    at("badlion", L"pf\\Badlion"),
                                                    at("badlion", L"pf86\\Badlion"),
                                                }));

  // The player's variables do not move or hide them.
  const std::vector<std::string> all = describe(knownLauncherLocations());
  setEnv(L"ProgramFiles(x86)", std::nullopt);
  setEnv(L"USERPROFILE", std::wstring());
  setEnv(L"APPDATA", mkdir(L"decoy"));
  EXPECT_EQ(describe(knownLauncherLocations()), all);
}

TEST_F(LauncherFolders, AddLauncherLocationNeedsAnExistingFolder) {
  std::vector<LauncherLocation> list;
  addLauncherLocation(list, L"", "official");
  addLauncherLocation(list, path(L"missing"), "official");
  EXPECT_TRUE(list.empty());
  addLauncherLocation(list, path(L"home"), "lunar");
  EXPECT_EQ(describe(list), std::vector<std::string>{"lunar|" + u8(L"\\\\?\\" + path(L"home"))});
}

}  // namespace

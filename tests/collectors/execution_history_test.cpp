#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collectors/execution_history.h"
#include "collectors/phases.h"
#include "collectors/registry_fixture.h"
#include "collectors/shares_fixture.h"
#include "collectors/user_folders_fixture.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

using registry_fixture::fileTimeBytes;
using registry_fixture::ScopedDenied;
using registry_fixture::ScopedKey;
using registry_fixture::ScopedValue;
using registry_fixture::testKeyPath;
using test_files::ScopedEnv;
using namespace std::chrono_literals;
using shares_fixture::FakeClock;

// 2020-01-02T03:04:05.678Z as a FILETIME.
constexpr unsigned long long stampValue = 0x01d5c1194b2b74e0ull;
const char* const stampText = "2020-01-02T03:04:05.678Z";

const wchar_t* const bamRoot = L"SYSTEM\\CurrentControlSet\\Services\\bam\\State\\UserSettings";
const wchar_t* const userAssistRoot = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist";
const wchar_t* const prefetchSwitch =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";

std::string pidText() {
  return std::to_string(GetCurrentProcessId());
}

rules::Rule rule(const std::string& id, const std::string& type, const std::string& pattern) {
  return rules::Rule{id, type, "sev-" + id, "title-" + id, pattern};
}

// UserAssist data of `size` bytes with a run count at 4 and a FILETIME at 60.
std::vector<unsigned char> userAssistData(std::size_t size, std::uint32_t count, unsigned long long time) {
  std::vector<unsigned char> data(size, 0xEE);
  for (std::size_t i = 0; i < 4 && 4 + i < size; ++i) {
    data[4 + i] = static_cast<unsigned char>(count >> (8 * i));
  }
  const std::vector<unsigned char> stamp = fileTimeBytes(time);
  for (std::size_t i = 0; i < 8 && 60 + i < size; ++i) data[60 + i] = stamp[i];
  return data;
}

// The NT device that C: stands for here.
std::string driveCDevice() {
  for (const DeviceMapping& mapping : dosDeviceMappings()) {
    if (mapping.drive == "C:") return mapping.device;
  }
  return std::string();
}

void setWriteTime(const std::wstring& path, unsigned long long value) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// A feed that keeps every entry it is handed, for tests that look at them.
EntryFeed keepInto(std::vector<ExecutionEntry>& entries, StopPredicate stop = {}) {
  EntryFeed feed;
  feed.take = [&entries](const ExecutionEntry& entry) { entries.push_back(entry); };
  feed.stop = std::move(stop);
  return feed;
}
// The findings of a list of entries matched one by one as the phase matches
// them; `capped` is set when a rule reached its hit cap.
std::vector<Finding> matchExecutionHistory(const rules::RuleSet& ruleSet, const std::vector<ExecutionEntry>& entries,
                                           bool& capped) {
  ExecutionMatches matches = executionMatchers(ruleSet);
  std::vector<Finding> findings;
  for (const ExecutionEntry& entry : entries) matchExecutionEntry(matches, entry, findings);
  capped = executionMatchesCapped(matches);
  return findings;
}
std::string prefetchInto(const std::wstring& folder, bool disabled, std::vector<ExecutionEntry>& entries) {
  EntryFeed feed = keepInto(entries);
  return readPrefetch(folder, disabled, feed);
}
std::string bamInto(HKEY root, const std::wstring& path, std::vector<ExecutionEntry>& entries) {
  EntryFeed feed = keepInto(entries);
  return readBamEntries(root, path, feed);
}
std::string userAssistInto(HKEY root, const std::wstring& path, std::vector<ExecutionEntry>& entries,
                           const KnownFolderResolver& resolve = knownFolderPath) {
  EntryFeed feed = keepInto(entries);
  return readUserAssist(root, path, feed, resolve);
}

TEST(PrefetchExeName, AcceptsOnlyNameDashEightHexDigitsPf) {
  const std::pair<const char*, const char*> cases[] = {
      {"CHROME.EXE-1A2B3C4D.pf", "CHROME.EXE"},
      {"MY-TOOL.EXE-0000ABCD.PF", "MY-TOOL.EXE"},  // the last dash separates the hash
      {"cmd.exe-abcdef01.Pf", "cmd.exe"},           // case of the name is kept
      {"\xC3\x84PP.EXE-12345678.pf", "\xC3\x84PP.EXE"},
      {"X-00000000.pf", "X"},
      {"-12345678.pf", ""},     // nothing before the dash
      {"A-1234567.pf", ""},     // seven digits
      {"A-123456789.pf", ""},   // nine digits
      {"A-1234567G.pf", ""},    // not hexadecimal
      {"A_12345678.pf", ""},    // no dash
      {"A-12345678.pfx", ""},
      {"A-12345678", ""},
      {".pf", ""},
      {"pf", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prefetchExeName(c.first), c.second) << c.first;
}

TEST(Rot13, SwapsAsciiLettersOnly) {
  EXPECT_EQ(rot13("anAN"), "naNA");
  EXPECT_EQ(rot13("zZmM"), "mMzZ");
  EXPECT_EQ(rot13("P:\\Jvaqbjf\\flfgrz32\\pzq.rkr"), "C:\\Windows\\system32\\cmd.exe");
  // Digits, punctuation and UTF-8 sequences stay byte for byte.
  EXPECT_EQ(rot13("{1NP14R77}\\\xC3\x84\xE2\x82\xAC-09_~"), "{1AC14E77}\\\xC3\x84\xE2\x82\xAC-09_~");
  EXPECT_EQ(rot13(rot13("Round Trip 123")), "Round Trip 123");
  EXPECT_EQ(rot13(""), "");
}

TEST(ParseUserAssistValue, ReadsCountAndTimeFrom72BytesOn) {
  const std::wstring cmd = L"P:\\Jvaqbjf\\flfgrz32\\pzq.rkr";
  const std::vector<unsigned char> full = userAssistData(72, 42, stampValue);
  const std::optional<ExecutionEntry> entry = parseUserAssistValue(cmd, full.data(), full.size());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->source, "userassist");
  EXPECT_EQ(entry->path, "C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(entry->name, "cmd.exe");
  EXPECT_EQ(entry->runCount, "42");
  EXPECT_EQ(entry->lastRunAt, stampText);
  EXPECT_TRUE(entry->hasProgramPath);

  const std::vector<unsigned char> big = userAssistData(100, 0x01020304u, 0);
  const std::optional<ExecutionEntry> neverRun = parseUserAssistValue(cmd, big.data(), big.size());
  ASSERT_TRUE(neverRun.has_value());
  EXPECT_EQ(neverRun->runCount, "16909060");
  EXPECT_EQ(neverRun->lastRunAt, "");  // a zero time is no time

  const std::vector<unsigned char> zeroCount = userAssistData(72, 0, stampValue);
  EXPECT_EQ(parseUserAssistValue(cmd, zeroCount.data(), zeroCount.size())->runCount, "0");

  const std::vector<unsigned char> shortData = userAssistData(71, 42, stampValue);
  const std::optional<ExecutionEntry> partial = parseUserAssistValue(cmd, shortData.data(), shortData.size());
  ASSERT_TRUE(partial.has_value());  // still a record, without count and time
  EXPECT_EQ(partial->runCount, "");
  EXPECT_EQ(partial->lastRunAt, "");
  EXPECT_EQ(partial->name, "cmd.exe");
  EXPECT_TRUE(parseUserAssistValue(cmd, nullptr, 0).has_value());
}

TEST(ParseUserAssistValue, SkipsEmptyNamesAndExplorerCounters) {
  const std::vector<unsigned char> data = userAssistData(72, 1, stampValue);
  EXPECT_FALSE(parseUserAssistValue(L"", data.data(), data.size()).has_value());
  EXPECT_FALSE(parseUserAssistValue(L"HRZR_PGYFRFFVBA", data.data(), data.size()).has_value());  // UEME_CTLSESSION
  // The marker is case-sensitive: "ueme_" is an ordinary name.
  const std::optional<ExecutionEntry> lower = parseUserAssistValue(L"hrzr_gbby.rkr", data.data(), data.size());
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->path, "ueme_tool.exe");
  EXPECT_EQ(lower->name, "ueme_tool.exe");
  // Application ids without a separator are their own name.
  const std::optional<ExecutionEntry> appId =
      parseUserAssistValue(L"Zvpebfbsg.Jvaqbjf.Rkcybere", data.data(), data.size());
  ASSERT_TRUE(appId.has_value());
  EXPECT_EQ(appId->name, "Microsoft.Windows.Explorer");
}

// The data of a real UserAssist value (the layout of Windows 7 and later),
// byte for byte: run count 2 at offset 4, last run at offset 60.
const unsigned char realUserAssistData[72] = {
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x8c, 0xd9, 0x0c, 0x00,
    0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf,
    0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf,
    0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x80, 0xbf, 0xff, 0xff, 0xff, 0xff, 0x70, 0xf3, 0xdc, 0x70,
    0x67, 0x22, 0xd2, 0x01, 0x00, 0x00, 0x00, 0x00,
};
const char* const realUserAssistRun = "2016-10-09T19:58:01.767Z";

// Stands in for the known-folder lookup with folders of a Windows 11 machine.
std::wstring windows11Folder(const KNOWNFOLDERID& id) {
  if (IsEqualGUID(id, FOLDERID_System)) return L"C:\\WINDOWS\\system32";
  if (IsEqualGUID(id, FOLDERID_Windows)) return L"C:\\WINDOWS";
  if (IsEqualGUID(id, FOLDERID_ProgramFilesX64)) return L"C:\\Program Files";
  if (IsEqualGUID(id, FOLDERID_ProgramFilesX86)) return L"C:\\Program Files (x86)";
  return std::wstring();
}

// Value names as Windows stores them: ROT13 of a known-folder id and the
// rest of the path, or of an application id.
TEST(ResolveUserAssistFolder, GivesRealPathsAndNamesForKnownFolderIds) {
  struct Case {
    const char* stored;  // the decoded value name
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe", "C:\\WINDOWS\\system32\\cmd.exe", "cmd.exe"},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Lunar Client\\Lunar Client.exe",
       "C:\\Program Files\\Lunar Client\\Lunar Client.exe", "Lunar Client.exe"},
      {"{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}\\Minecraft Launcher\\MinecraftLauncher.exe",
       "C:\\Program Files (x86)\\Minecraft Launcher\\MinecraftLauncher.exe", "MinecraftLauncher.exe"},
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}", "C:\\WINDOWS", "WINDOWS"},
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}\\regedit.exe", "C:\\WINDOWS\\regedit.exe", "regedit.exe"},
      // Unknown to the lookup: the stored text stays.
      {"{9E3995AB-1F9C-4F13-B827-48B24B6C7174}\\TaskBar\\File Explorer.lnk",
       "{9E3995AB-1F9C-4F13-B827-48B24B6C7174}\\TaskBar\\File Explorer.lnk", "File Explorer.lnk"},
      {"Microsoft.Windows.Explorer", "Microsoft.Windows.Explorer", "Microsoft.Windows.Explorer"},
      {"C:\\Games\\launcher.exe", "C:\\Games\\launcher.exe", "launcher.exe"},
  };
  for (const Case& c : cases) {
    std::optional<ExecutionEntry> entry =
        parseUserAssistValue(toWide(rot13(c.stored)), realUserAssistData, sizeof realUserAssistData);
    ASSERT_TRUE(entry.has_value()) << c.stored;
    resolveUserAssistFolder(*entry, windows11Folder);
    EXPECT_EQ(entry->path, c.path) << c.stored;
    EXPECT_EQ(entry->name, c.name) << c.stored;
    EXPECT_EQ(entry->runCount, "2") << c.stored;
    EXPECT_EQ(entry->lastRunAt, realUserAssistRun) << c.stored;
    EXPECT_EQ(entry->source, "userassist");
  }

  // A path rule meets the real path, and staff read it in the evidence.
  std::optional<ExecutionEntry> cmd = parseUserAssistValue(
      toWide(rot13("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe")), realUserAssistData, 72);
  ASSERT_TRUE(cmd.has_value());
  resolveUserAssistFolder(*cmd, windows11Folder);
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("p1", "path_pattern", "\\Windows\\System32\\cmd.exe")};
  bool capped = false;
  const std::vector<Finding> findings = matchExecutionHistory(ruleSet, {*cmd}, capped);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence.path, "C:\\WINDOWS\\system32\\cmd.exe");
  EXPECT_EQ(findings[0].detail,
            std::string("userassist C:\\WINDOWS\\system32\\cmd.exe last run ") + realUserAssistRun + " run count 2");
}

TEST(ReadUserAssist, ResolvesKnownFolderIdsThroughTheLookupItIsGiven) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"userassist-folders"));
  const std::wstring count = L"{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}\\Count";
  const std::vector<unsigned char> data(realUserAssistData, realUserAssistData + 72);
  root.setBinary(count, toWide(rot13("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe")), data);
  root.setBinary(count, toWide(rot13("{D2A71C00-0000-4000-8000-000000000001}\\x.exe")), data);

  std::vector<ExecutionEntry> entries;
  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, root.path(), entries, windows11Folder), "");
  std::vector<std::string> paths;
  for (const ExecutionEntry& entry : entries) paths.push_back(entry.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\WINDOWS\\system32\\cmd.exe",
                                             "{D2A71C00-0000-4000-8000-000000000001}\\x.exe"}));

  // The lookup of the test platform itself: Wine knows the system folder.
  wchar_t system[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  ASSERT_GT(length, 0u);
  entries.clear();
  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, root.path(), entries), "");
  paths.clear();
  for (const ExecutionEntry& entry : entries) paths.push_back(asciiLower(entry.path));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{asciiLower(toUtf8(std::wstring(system, length))) + "\\cmd.exe",
                                             "{d2a71c00-0000-4000-8000-000000000001}\\x.exe"}));

  // Each id is looked up once, however many values start with it.
  for (int i = 0; i < 5; ++i) {
    root.setBinary(count, toWide(rot13("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\tool" + std::to_string(i) + ".exe")),
                   data);
  }
  std::vector<std::string> asked;
  const KnownFolderResolver counting = [&asked](const KNOWNFOLDERID& id) {
    asked.push_back(std::to_string(id.Data1));
    return windows11Folder(id);
  };
  entries.clear();
  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, root.path(), entries, counting), "");
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> ids = {std::to_string(0x1AC14E77u), std::to_string(0xD2A71C00u)};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(asked, ids) << "the system folder's id and the unknown one, once each";
  paths.clear();
  for (const ExecutionEntry& entry : entries) paths.push_back(entry.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\WINDOWS\\system32\\cmd.exe", "C:\\WINDOWS\\system32\\tool0.exe",
                                             "C:\\WINDOWS\\system32\\tool1.exe", "C:\\WINDOWS\\system32\\tool2.exe",
                                             "C:\\WINDOWS\\system32\\tool3.exe", "C:\\WINDOWS\\system32\\tool4.exe",
                                             "{D2A71C00-0000-4000-8000-000000000001}\\x.exe"}));
}

TEST(NtToDosPath, MapsWholeDeviceComponentsIgnoringAsciiCase) {
  const std::vector<DeviceMapping> mappings = {
      {"\\Device\\HarddiskVolume3", "C:"},
      {"\\Device\\HarddiskVolume30", "E:"},
      {"\\Device\\HARDDISKVOLUME3", "D:"},  // never reached: C: comes first
  };
  const std::pair<const char*, const char*> cases[] = {
      {"\\Device\\HarddiskVolume3\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\cmd.exe"},
      {"\\device\\harddiskvolume3\\Tools\\x.exe", "C:\\Tools\\x.exe"},
      {"\\Device\\HarddiskVolume30\\Games\\y.exe", "E:\\Games\\y.exe"},
      {"\\Device\\HarddiskVolume3", "\\Device\\HarddiskVolume3"},  // no '\' after the device
      {"\\Device\\HarddiskVolume3x\\a.exe", "\\Device\\HarddiskVolume3x\\a.exe"},
      {"\\Device\\Mup\\server\\share\\a.exe", "\\Device\\Mup\\server\\share\\a.exe"},
      {"Microsoft.Windows.Explorer", "Microsoft.Windows.Explorer"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ntToDosPath(c.first, mappings), c.second) << c.first;
  EXPECT_EQ(ntToDosPath("\\Device\\HarddiskVolume3\\a", {}), "\\Device\\HarddiskVolume3\\a");
}

TEST(DosDeviceMappings, MapsDriveCInLetterOrder) {
  const std::vector<DeviceMapping> mappings = dosDeviceMappings();
  ASSERT_FALSE(mappings.empty());
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    ASSERT_EQ(mappings[i].drive.size(), 2u);
    EXPECT_EQ(mappings[i].drive[1], ':');
    EXPECT_FALSE(mappings[i].device.empty());
    if (i > 0) {
      EXPECT_LT(mappings[i - 1].drive, mappings[i].drive);
    }
  }
  const std::string device = driveCDevice();
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(ntToDosPath(device + "\\Windows\\notepad.exe", mappings), "C:\\Windows\\notepad.exe");
}

TEST(ParseBamValue, MapsTheNameAndReadsTheLeadingFiletime) {
  const std::vector<DeviceMapping> mappings = {{"\\Device\\HarddiskVolume3", "C:"}};
  std::vector<unsigned char> data = fileTimeBytes(stampValue);
  data.resize(24, 0x55);  // the bytes after the first 8 are ignored
  const std::optional<ExecutionEntry> entry =
      parseBamValue(L"\\Device\\HarddiskVolume3\\Windows\\System32\\cmd.exe", data.data(), data.size(), mappings);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->source, "bam");
  EXPECT_EQ(entry->path, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(entry->name, "cmd.exe");
  EXPECT_EQ(entry->lastRunAt, stampText);
  EXPECT_EQ(entry->runCount, "");
  EXPECT_TRUE(entry->hasProgramPath);

  const std::vector<unsigned char> zero(8, 0);
  const std::optional<ExecutionEntry> unknownTime =
      parseBamValue(L"\\Device\\HarddiskVolume9\\t\u00e4.exe", zero.data(), zero.size(), mappings);
  ASSERT_TRUE(unknownTime.has_value());
  EXPECT_EQ(unknownTime->path, "\\Device\\HarddiskVolume9\\t\xC3\xA4.exe");  // unmapped, kept
  EXPECT_EQ(unknownTime->name, "t\xC3\xA4.exe");
  EXPECT_EQ(unknownTime->lastRunAt, "");

  // A time Windows cannot convert is no time, not a failed record.
  const std::vector<unsigned char> invalid(8, 0xFF);
  const std::optional<ExecutionEntry> badTime =
      parseBamValue(L"\\Device\\HarddiskVolume3\\b.exe", invalid.data(), invalid.size(), mappings);
  ASSERT_TRUE(badTime.has_value());
  EXPECT_EQ(badTime->lastRunAt, "");

  EXPECT_FALSE(parseBamValue(L"\\Device\\HarddiskVolume3\\a.exe", data.data(), 7, mappings).has_value());
  EXPECT_FALSE(parseBamValue(L"", data.data(), data.size(), mappings).has_value());
}

ExecutionEntry entryOf(const std::string& source, const std::string& path, const std::string& name,
                       const std::string& lastRunAt, const std::string& runCount) {
  return ExecutionEntry{source, path, name, lastRunAt, runCount, source != "prefetch"};
}

TEST(MatchExecutionHistory, ExeNameHitComesBeforePathHitWithTheSameDetail) {
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("p1", "path_pattern", "\\CHEATS\\"), rule("e1", "exe_name", "*.exe"),
                   rule("f1", "filename_term", "*")};
  const std::vector<ExecutionEntry> entries = {
      entryOf("userassist", "C:\\Cheats\\tool.exe", "tool.exe", stampText, "3"),
      entryOf("bam", "C:\\Other\\tool.com", "tool.com", "", ""),
  };
  bool capped = true;
  const std::vector<Finding> findings = matchExecutionHistory(ruleSet, entries, capped);
  EXPECT_FALSE(capped);
  ASSERT_EQ(findings.size(), 2u);
  const std::string detail = std::string("userassist C:\\Cheats\\tool.exe last run ") + stampText + " run count 3";
  EXPECT_EQ(findings[0].ruleId, "e1");
  EXPECT_EQ(findings[1].ruleId, "p1");
  for (const Finding& f : findings) {
    EXPECT_EQ(f.detail, detail);
    EXPECT_EQ(f.module, "execution_history");
    EXPECT_EQ(f.severity, "sev-" + f.ruleId);
    EXPECT_EQ(f.title, "title-" + f.ruleId);
    EXPECT_EQ(f.matchKey, "");
    EXPECT_FALSE(f.observedAt.empty());
    EXPECT_TRUE(f.evidence.present);
    EXPECT_EQ(f.evidence.path, "C:\\Cheats\\tool.exe");
    EXPECT_EQ(f.evidence.name, "tool.exe");
    EXPECT_EQ(f.evidence.lastRunAt, stampText);
    EXPECT_EQ(f.evidence.source, "userassist");
    EXPECT_EQ(f.evidence.sizeBytes, 0u);
    EXPECT_EQ(f.evidence.sha256, "");
  }
}

TEST(MatchExecutionHistory, PrefetchEntriesMeetExeNameRulesOnly) {
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("p1", "path_pattern", "prefetch"), rule("e1", "exe_name", "TOOL.EXE")};
  const std::vector<ExecutionEntry> entries = {
      entryOf("prefetch", "C:\\Windows\\Prefetch\\TOOL.EXE-0000ABCD.pf", "TOOL.EXE", "", ""),
      entryOf("prefetch", "C:\\Windows\\Prefetch\\OTHER.EXE-0000ABCD.pf", "OTHER.EXE", "", ""),
  };
  bool capped = false;
  const std::vector<Finding> findings = matchExecutionHistory(ruleSet, entries, capped);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].ruleId, "e1");
  EXPECT_EQ(findings[0].detail, "prefetch C:\\Windows\\Prefetch\\TOOL.EXE-0000ABCD.pf last run unavailable");
  EXPECT_EQ(findings[0].evidence.source, "prefetch");
  EXPECT_EQ(findings[0].evidence.lastRunAt, "");
}

TEST(MatchExecutionHistory, CutsEvidenceButNotTheDetail) {
  // 1,500 bytes of path made of two-byte letters: the cut must not split one.
  std::string folder = "C:\\";
  while (folder.size() < 1500) folder += "\xC3\xA4";
  const std::string longName = std::string(299, 'n') + "\xC3\xA4.exe";  // 306 bytes
  const std::string path = folder + "\\" + longName;
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("e1", "exe_name", "n*")};
  bool capped = false;
  const std::vector<Finding> findings =
      matchExecutionHistory(ruleSet, {entryOf("bam", path, longName, stampText, "")}, capped);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].detail, "bam " + path + " last run " + stampText);
  EXPECT_EQ(findings[0].evidence.path, path.substr(0, 1023));  // 1024 would split the 512th letter
  EXPECT_EQ(findings[0].evidence.name, longName.substr(0, 260));
  EXPECT_EQ(findings[0].evidence.name.size(), 260u);
}

TEST(MatchExecutionHistory, EachRuleStopsAtItsCap) {
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("all", "path_pattern", ""), rule("odd", "exe_name", "*1.exe")};
  std::vector<ExecutionEntry> entries;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "t" + std::to_string(i) + ".exe";
    entries.push_back(entryOf("bam", "C:\\" + name, name, "", ""));
  }
  bool capped = false;
  const std::vector<Finding> findings = matchExecutionHistory(ruleSet, entries, capped);
  EXPECT_TRUE(capped);
  std::size_t all = 0;
  std::size_t odd = 0;
  for (const Finding& f : findings) (f.ruleId == "all" ? all : odd) += 1;
  EXPECT_EQ(all, 100u);  // an empty path pattern matches every path until the cap
  EXPECT_EQ(odd, 15u);   // t1, t11, t21, ... t141: below its own cap

  bool untouched = true;
  EXPECT_TRUE(matchExecutionHistory(rules::RuleSet{}, entries, untouched).empty());
  EXPECT_FALSE(untouched);
}

// What runs of the source runner work on, as the sources of one phase that
// `stop` ends, and a stand-in source that hands over `count` entries and
// returns `error`.
struct SourceRun {
  explicit SourceRun(StopPredicate phaseStop = [] { return false; }) : stop(std::move(phaseStop)) {}
  std::vector<ExecutionEntry> entries;
  std::vector<Finding> findings;
  ExecutionHistoryResult result;
  EntryFeed feed = keepInto(entries);
  int reads = 0;
  const StopPredicate stop;
  SourceShares shares = shareSources(stop, noShareEnd, 3);

  bool run(const char* source, const ExecutionSourceReader& read) {
    return runExecutionSource(ExecutionSource{source, read}, shares, feed, findings, result);
  }
  ExecutionSourceReader fake(std::size_t count, const std::string& error) {
    return [this, count, error](EntryFeed& into) {
      ++reads;
      for (std::size_t i = 0; i < count; ++i) takeEntry(into, entryOf("bam", "C:\\x.exe", "x.exe", "", ""));
      return error;
    };
  }
};

TEST(RunExecutionSource, SummaryUnlessFailedEmptyThenErrorAndNote) {
  SourceRun r;
  takeEntry(r.feed, entryOf("prefetch", "earlier", "earlier", "", ""));  // not counted for later sources

  EXPECT_FALSE(r.run("bam", r.fake(0, "")));
  EXPECT_FALSE(r.run("userassist", r.fake(0, "userassist: not present")));
  EXPECT_FALSE(r.run("prefetch", r.fake(2, "prefetch: odd")));
  EXPECT_EQ(r.reads, 3);
  const std::vector<Finding>& findings = r.findings;
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0].detail, "bam 0 entries");
  EXPECT_EQ(findings[0].severity, "clean");
  EXPECT_EQ(findings[0].module, "execution_history");
  EXPECT_EQ(findings[0].matchKey, "");
  EXPECT_EQ(findings[1].detail, "could not read: userassist: not present");
  EXPECT_EQ(findings[1].error, "userassist: not present");
  EXPECT_EQ(findings[1].severity, "review");
  EXPECT_EQ(findings[1].module, "execution_history");
  EXPECT_EQ(findings[2].detail, "prefetch 2 entries");
  EXPECT_EQ(findings[3].detail, "could not read: prefetch: odd");
  EXPECT_EQ(r.result.notes, (std::vector<std::string>{"execution history userassist", "execution history prefetch"}));
  EXPECT_EQ(r.entries.size(), 3u);  // entries of a failed source are kept
  EXPECT_FALSE(r.shares.phaseOver);
}

TEST(RunExecutionSource, ThePhaseStopSkipsEveryLaterSourceWithoutBeingAskedAgain) {
  int asks = 0;
  SourceRun r([&asks] { return ++asks >= 2; });
  for (const char* source : {"prefetch", "bam", "userassist"}) r.run(source, r.fake(1, ""));
  EXPECT_EQ(asks, 2);  // a phase found over is not asked again
  EXPECT_EQ(r.reads, 1);
  EXPECT_TRUE(r.shares.phaseOver);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].detail, "prefetch 1 entries");
  EXPECT_TRUE(r.result.notes.empty());  // the phase adds the note, not the runner
}

std::size_t countRule(const std::vector<Finding>& findings, const std::string& ruleId) {
  std::size_t count = 0;
  for (const Finding& f : findings) count += f.ruleId == ruleId ? 1 : 0;
  return count;
}

const Finding* firstOfRule(const std::vector<Finding>& findings, const std::string& ruleId) {
  for (const Finding& f : findings) {
    if (f.ruleId == ruleId) return &f;
  }
  return nullptr;
}

// Where the finding with this detail is; the list's size when none has it.
std::size_t placeOf(const std::vector<Finding>& findings, const std::string& detail) {
  std::size_t at = 0;
  while (at < findings.size() && findings[at].detail != detail) ++at;
  return at;
}

// A folder of Prefetch files under %TEMP%, removed afterwards.
class PrefetchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_files::makeTempDir(L"prefetch");
  }
  void TearDown() override { test_files::removeTree(folder_); }
  void file(const std::wstring& name) {
    test_files::writeFile(folder_ + L"\\" + name, "MAM\x04");
    setWriteTime(folder_ + L"\\" + name, stampValue);
  }
  std::wstring folder_;
};

TEST_F(PrefetchFolder, ListsUsablePrefetchFilesOnly) {
  file(L"CHROME.EXE-1A2B3C4D.pf");
  file(L"T\u00c4ST.EXE-0000abcd.PF");
  file(L"NOTES.TXT");
  file(L"BROKEN-1234.pf");
  file(L"LAYOUT.INI");
  ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\DIR.EXE-12345678.pf").c_str(), nullptr));

  std::vector<ExecutionEntry> entries;
  EXPECT_EQ(prefetchInto(folder_, false, entries), "");
  ASSERT_EQ(entries.size(), 2u);
  if (entries[0].name != "CHROME.EXE") std::swap(entries[0], entries[1]);
  EXPECT_EQ(entries[0].source, "prefetch");
  EXPECT_EQ(entries[0].name, "CHROME.EXE");
  EXPECT_EQ(entries[0].path, toUtf8(folder_) + "\\CHROME.EXE-1A2B3C4D.pf");
  EXPECT_EQ(entries[0].lastRunAt, stampText);
  EXPECT_EQ(entries[0].runCount, "");
  EXPECT_FALSE(entries[0].hasProgramPath);
  EXPECT_EQ(entries[1].name, "T\xC3\x84ST.EXE");
  EXPECT_EQ(entries[1].path, toUtf8(folder_) + "\\T\xC3\x84ST.EXE-0000abcd.PF");

  // A disabled switch is not reported while files are there.
  std::vector<ExecutionEntry> again;
  EXPECT_EQ(prefetchInto(folder_, true, again), "");
  EXPECT_EQ(again.size(), 2u);
}

TEST_F(PrefetchFolder, NothingUsableIsReportedAsNoEntriesOrDisabled) {
  std::vector<ExecutionEntry> entries;
  EXPECT_EQ(prefetchInto(folder_, false, entries), "prefetch: no entries");  // empty folder
  EXPECT_EQ(prefetchInto(folder_, true, entries), "prefetch: disabled");
  EXPECT_EQ(prefetchInto(folder_ + L"\\missing", false, entries), "prefetch: no entries");
  EXPECT_EQ(prefetchInto(folder_ + L"\\missing\\deeper", true, entries), "prefetch: disabled");
  file(L"NOTAPREFETCH-1234567.pf");
  EXPECT_EQ(prefetchInto(folder_, false, entries), "prefetch: no entries");
  EXPECT_TRUE(entries.empty());

  // A folder name Windows rejects outright is a read failure of its own.
  EXPECT_EQ(prefetchInto(L"C:\\bad<name", false, entries), "prefetch: FindFirstFile failed 0x0000007b");
}

// A match is in the findings the moment it is made: a stop that fails
// right after it (an error, memory running out) leaves it there for the
// scan to send.
TEST_F(PrefetchFolder, AMatchStaysFoundWhenTheStopFailsAfterIt) {
  file(L"AAA.EXE-00000001.pf");
  file(L"CHEAT.EXE-00000002.pf");
  file(L"ZZZ.EXE-00000003.pf");
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("cheat", "exe_name", "cheat.exe")};
  const std::wstring folder = folder_;
  const ExecutionSourceReader prefetch = [folder](EntryFeed& feed) { return readPrefetch(folder, false, feed); };
  const ExecutionSourceReader later = [](EntryFeed&) { return std::string(); };
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "bad_alloc" : "runtime_error");
    std::vector<Finding> findings;
    ExecutionHistoryResult result;
    const StopPredicate stop = [&findings, outOfMemory] {
      if (countRule(findings, "cheat") == 0) return false;
      if (outOfMemory) throw std::bad_alloc();
      throw std::runtime_error("registry gone");
    };
    bool thrown = false;
    try {
      runExecutionHistory(ruleSet, {{"prefetch", prefetch}, {"bam", later}}, stop, findings, result);
    } catch (const std::bad_alloc&) {
      thrown = outOfMemory;
    } catch (const std::runtime_error&) {
      thrown = !outOfMemory;
    }
    EXPECT_TRUE(thrown);
    ASSERT_EQ(countRule(findings, "cheat"), 1u);
    EXPECT_EQ(firstOfRule(findings, "cheat")->evidence.name, "CHEAT.EXE");
  }
}

// The system's Windows folder, asked the way the phase asks.
std::wstring windowsFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  return std::wstring(buffer, length);
}

TEST(PrefetchFolderPath, IsInTheSystemsWindowsFolderWhereverSystemRootPoints) {
  const std::wstring expected = windowsFolder() + L"\\Prefetch";
  ASSERT_GT(expected.size(), std::wstring(L"\\Prefetch").size());
  EXPECT_EQ(prefetchFolder(), expected);
  {
    const ScopedEnv root(L"SystemRoot", L"D:\\Win");
    EXPECT_EQ(prefetchFolder(), expected);
  }
  {
    const ScopedEnv root(L"SystemRoot", std::nullopt);
    EXPECT_EQ(prefetchFolder(), expected);
  }
}

TEST(PrefetcherDisabled, OnlyADwordZeroCounts) {
  const ScopedValue value(HKEY_LOCAL_MACHINE, prefetchSwitch, L"EnablePrefetcher");
  const DWORD zero = 0;
  const DWORD three = 3;
  const unsigned long long zero64 = 0;
  value.set(REG_DWORD, &zero, sizeof zero);
  EXPECT_TRUE(prefetcherDisabled());
  value.set(REG_DWORD, &three, sizeof three);
  EXPECT_FALSE(prefetcherDisabled());
  value.set(REG_SZ, L"0", 2 * sizeof(wchar_t));
  EXPECT_FALSE(prefetcherDisabled());
  value.set(REG_QWORD, &zero64, sizeof zero64);
  EXPECT_FALSE(prefetcherDisabled());
  value.set(REG_BINARY, &zero, sizeof zero);
  EXPECT_FALSE(prefetcherDisabled());
  value.remove();
  EXPECT_FALSE(prefetcherDisabled());
}

// Registry trees of the two registry sources, built under HKEY_CURRENT_USER.
TEST(ReadBamEntries, ReadsEverySidKeyAndReportsTheDeniedOne) {
  const std::string device = driveCDevice();
  ASSERT_FALSE(device.empty());
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"bam"));
  const std::wstring denied = L"S-1-5-21-1-1-1-1001";
  const std::wstring readable = L"S-1-5-21-1-1-1-1002";
  root.setBinary(denied, toWide(device + "\\hidden.exe"), fileTimeBytes(stampValue));
  std::vector<unsigned char> data = fileTimeBytes(stampValue);
  data.resize(24, 0);
  for (int i = 0; i < 5; ++i) {
    root.setBinary(readable, toWide(device + "\\Tools\\t" + std::to_string(i) + ".exe"), data);
  }
  const DWORD version = 1;
  root.set(readable, L"Version", REG_DWORD, &version, sizeof version);  // not a record
  root.setBinary(readable, L"SequenceNumber", std::vector<unsigned char>(4, 1));  // too short
  root.addSubkey(L"S-1-5-18");  // a user without values
  const ScopedDenied deny(HKEY_CURRENT_USER, root.path() + L"\\" + denied);

  SourceRun r;
  r.run("bam", [&](EntryFeed& feed) { return readBamEntries(HKEY_CURRENT_USER, root.path(), feed); });

  ASSERT_EQ(r.entries.size(), 5u);
  for (const ExecutionEntry& entry : r.entries) {
    EXPECT_EQ(entry.path, "C:\\Tools\\" + entry.name);
    EXPECT_EQ(entry.lastRunAt, stampText);
    EXPECT_EQ(entry.source, "bam");
  }
  const std::vector<Finding>& findings = r.findings;
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].detail, "bam 5 entries");
  EXPECT_EQ(findings[1].severity, "review");
  EXPECT_EQ(findings[1].detail, "could not read: bam: RegOpenKeyEx failed 0x00000005 access denied");
  EXPECT_EQ(findings[1].error, "bam: RegOpenKeyEx failed 0x00000005 access denied");
  EXPECT_EQ(r.result.notes, std::vector<std::string>{"execution history bam"});
}

TEST(ReadBamEntries, ReportsAMissingOrDeniedRoot) {
  std::vector<ExecutionEntry> entries;
  EXPECT_EQ(bamInto(HKEY_CURRENT_USER, testKeyPath(L"bam-missing"), entries), "bam: not present");
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"bam-denied"));
  root.setBinary(L"S-1-5-18", L"\\Device\\X\\a.exe", fileTimeBytes(stampValue));
  const ScopedDenied deny(HKEY_CURRENT_USER, root.path());
  EXPECT_EQ(bamInto(HKEY_CURRENT_USER, root.path(), entries),
            "bam: RegOpenKeyEx failed 0x00000005 access denied");
  EXPECT_TRUE(entries.empty());
}

TEST(ReadUserAssist, ReadsCountKeysAndSkipsGuidsWithoutOne) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"userassist"));
  const std::wstring good = L"{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}\\Count";
  root.setBinary(good, toWide(rot13("C:\\Games\\launcher.exe")), userAssistData(72, 9, stampValue));
  root.setBinary(good, toWide(rot13("C:\\Games\\short.exe")), userAssistData(71, 9, stampValue));
  root.setBinary(good, toWide(rot13("UEME_CTLCUACount:ctor")), userAssistData(72, 9, stampValue));
  root.setText(good, toWide(rot13("C:\\Games\\text.exe")), L"not binary");
  root.addSubkey(L"{F4E57C4B-2036-45F0-A9AB-443BCFE33D9F}");  // no Count key: skipped silently
  std::vector<ExecutionEntry> entries;
  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, root.path(), entries), "");
  ASSERT_EQ(entries.size(), 2u);
  if (entries[0].name != "launcher.exe") std::swap(entries[0], entries[1]);
  EXPECT_EQ(entries[0].path, "C:\\Games\\launcher.exe");
  EXPECT_EQ(entries[0].runCount, "9");
  EXPECT_EQ(entries[0].lastRunAt, stampText);
  EXPECT_EQ(entries[1].path, "C:\\Games\\short.exe");
  EXPECT_EQ(entries[1].runCount, "");

  // A Count key that exists but cannot be opened is reported; the rest is read.
  root.setBinary(L"{0D6D4F41-2994-4BA0-8FEF-620E43CD2812}\\Count", toWide(rot13("C:\\x.exe")),
                 userAssistData(72, 1, stampValue));
  const ScopedDenied deny(HKEY_CURRENT_USER, root.path() + L"\\{0D6D4F41-2994-4BA0-8FEF-620E43CD2812}\\Count");
  entries.clear();
  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, root.path(), entries),
            "userassist: RegOpenKeyEx failed 0x00000005 access denied");
  EXPECT_EQ(entries.size(), 2u);

  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, testKeyPath(L"userassist-missing"), entries),
            "userassist: not present");
}

// Values of every size in one key: the walk reads each value's data into one
// buffer of `valueDataLimit` bytes, resetting the lengths for each value, so
// short and odd-sized values all reach the parser, which alone decides what
// is too short; a value larger than the buffer is no record and is skipped
// without its data being read. Names sort in size order, small values first.
TEST(RegistryWalk, HandsValuesUpToTheDataLimitToTheParser) {
  const std::size_t sizes[] = {0, 1, 7, 8, 9, 59, 67, 68, 71, 72, 73, valueDataLimit, valueDataLimit + 1, 300001};
  auto padded = [](std::size_t size) {
    std::string digits = std::to_string(size);
    return std::string(7 - digits.size(), '0') + digits;
  };
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"sizes"));
  const std::wstring count = L"{9E04CAB2-CC14-11DF-BB8C-A2F1DED72085}\\Count";
  for (const std::size_t size : sizes) {
    root.setBinary(count, toWide(rot13("C:\\S\\v" + padded(size) + ".exe")),
                   userAssistData(size, static_cast<std::uint32_t>(size), stampValue));
    std::vector<unsigned char> bam(size, 0x5A);
    const std::vector<unsigned char> stamp = fileTimeBytes(stampValue);
    std::copy(stamp.begin(), stamp.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, 8)), bam.begin());
    root.setBinary(L"S-1-5-21-9-9-9-1001", toWide("\\Device\\DravikTest\\v" + padded(size) + ".exe"), bam);
  }
  const std::string longName = "C:\\S\\w" + std::string(3000, 'L') + ".exe";  // after the short names
  root.setBinary(count, toWide(rot13(longName)), userAssistData(72, 5, stampValue));

  std::vector<ExecutionEntry> userAssist;
  EXPECT_EQ(userAssistInto(HKEY_CURRENT_USER, root.path(), userAssist), "");
  std::sort(userAssist.begin(), userAssist.end(),
            [](const ExecutionEntry& a, const ExecutionEntry& b) { return a.path < b.path; });
  std::size_t next = 0;
  for (const std::size_t size : sizes) {
    if (size > valueDataLimit) continue;
    ASSERT_LT(next, userAssist.size());
    const ExecutionEntry& entry = userAssist[next++];
    const bool full = size >= 72;  // count and time only from 72 bytes on
    EXPECT_EQ(entry.path, "C:\\S\\v" + padded(size) + ".exe");
    EXPECT_EQ(entry.runCount, full ? std::to_string(size) : "") << size;
    EXPECT_EQ(entry.lastRunAt, full ? stampText : "") << size;
  }
  ASSERT_EQ(userAssist.size(), next + 1);  // the two larger values gave nothing
  EXPECT_EQ(userAssist.back().path, longName);
  EXPECT_EQ(userAssist.back().runCount, "5");

  // The root holds the SID key next to the GUID key; the GUID key has no
  // values of its own and gives nothing.
  std::vector<ExecutionEntry> bam;
  EXPECT_EQ(bamInto(HKEY_CURRENT_USER, root.path(), bam), "");
  std::sort(bam.begin(), bam.end(), [](const ExecutionEntry& a, const ExecutionEntry& b) { return a.path < b.path; });
  std::vector<std::string> paths;
  for (const ExecutionEntry& entry : bam) {
    paths.push_back(entry.path);
    EXPECT_EQ(entry.lastRunAt, stampText) << entry.path;
  }
  std::vector<std::string> expected;
  for (const std::size_t size : sizes) {
    // Fewer than 8 bytes is not a record, more than the limit is not read.
    if (size >= 8 && size <= valueDataLimit) expected.push_back("\\Device\\DravikTest\\v" + padded(size) + ".exe");
  }
  EXPECT_EQ(paths, expected);
}

// Value names of the registry's longest size are read whole, through the
// one buffer the walk reuses; a path that the known folder makes longer than
// any path Windows can open is no path and is skipped, uncounted.
TEST(RegistryWalk, ReadsTheLongestNamesAndSkipsWhatIsNoPath) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"long-names"));
  const std::wstring count = L"{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}\\Count";
  const std::string longest = "C:\\" + std::string(longestValueName - 7, 'q') + ".exe";
  ASSERT_EQ(longest.size(), longestValueName);
  root.setBinary(count, toWide(rot13(longest)), userAssistData(72, 4, stampValue));
  const std::string systemId = "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}";
  const std::string farRest = "\\" + std::string(14000, 'f') + ".exe";
  root.setBinary(count, toWide(rot13(systemId + farRest)), userAssistData(72, 1, stampValue));
  root.setBinary(count, toWide(rot13(systemId + "\\near.exe")), userAssistData(72, 2, stampValue));
  root.setBinary(L"S-1-5-21-9-9-9-1002", toWide("\\Device\\DravikTest\\" + longest.substr(19)),
                 fileTimeBytes(stampValue));

  // A system folder of 20,000 characters: with the 14,000 after it the path
  // is past 32,767; with "\near.exe" it is not.
  const std::wstring deepFolder = L"C:\\" + std::wstring(19997, L'd');
  const KnownFolderResolver deep = [&deepFolder](const KNOWNFOLDERID& id) {
    return IsEqualGUID(id, FOLDERID_System) ? deepFolder : std::wstring();
  };
  std::vector<ExecutionEntry> entries;
  EntryFeed feed = keepInto(entries);
  EXPECT_EQ(readUserAssist(HKEY_CURRENT_USER, root.path(), feed, deep), "");
  EXPECT_EQ(feed.taken, 2u);
  std::sort(entries.begin(), entries.end(),
            [](const ExecutionEntry& a, const ExecutionEntry& b) { return a.path.size() < b.path.size(); });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, longest);
  EXPECT_EQ(entries[0].name, longest.substr(3));
  EXPECT_EQ(entries[0].runCount, "4");
  EXPECT_EQ(entries[1].path, toUtf8(deepFolder) + "\\near.exe");
  EXPECT_EQ(entries[1].name, "near.exe");

  std::vector<ExecutionEntry> bam;
  EXPECT_EQ(bamInto(HKEY_CURRENT_USER, root.path(), bam), "");
  ASSERT_EQ(bam.size(), 1u);
  EXPECT_EQ(bam[0].path.size(), longestValueName);
  EXPECT_EQ(bam[0].lastRunAt, stampText);
}

// The time check of every loop over entries: a predicate that turns true
// once N entries were taken ends the loop at that entry, keeps what was
// read (its summary, cut short, and its hits) with the note, and is not
// asked again; no later source runs.
class StopPerEntry : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = test_files::makeTempDir(L"prefetch-stop"); }
  void TearDown() override { test_files::removeTree(folder_); }
  std::wstring folder_;
};

TEST_F(StopPerEntry, EachLoopEndsAtTheEntryWhereTheTimeRanOut) {
  constexpr int planted = 6;
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"stop"));
  const std::wstring bamValues = testKeyPath(L"stop") + L"\\bam-values";
  const std::wstring bamKeys = testKeyPath(L"stop") + L"\\bam-keys";
  const std::wstring userAssistValues = testKeyPath(L"stop") + L"\\ua-values";
  const std::wstring userAssistKeys = testKeyPath(L"stop") + L"\\ua-keys";
  const std::wstring guid = L"{CEBFF5CD-ACE2-4F4F-9178-9926F41749E";
  for (int i = 0; i < planted; ++i) {
    const std::string exe = "t" + std::to_string(i) + ".exe";
    test_files::writeFile(folder_ + L"\\T" + std::to_wstring(i) + L".EXE-0000ABCD.pf", "");
    root.setBinary(L"bam-values\\S-1-5-18", toWide("\\Device\\X\\" + exe), fileTimeBytes(stampValue));
    root.setBinary(L"bam-keys\\S-1-5-21-" + std::to_wstring(i), toWide("\\Device\\X\\" + exe),
                   fileTimeBytes(stampValue));
    root.setBinary(L"ua-values\\" + guid + L"A}\\Count", toWide(rot13("C:\\" + exe)), userAssistData(72, 1, 0));
    root.setBinary(L"ua-keys\\" + guid.substr(0, guid.size() - 1) + std::to_wstring(i) + L"A}\\Count",
                   toWide(rot13("C:\\" + exe)), userAssistData(72, 1, 0));
  }
  struct Case {
    const char* loop;
    const char* source;
    ExecutionSourceReader read;
    // Once before the source, then once per key and per value or file, and
    // once for the key UserAssist asks for by name before the others.
    int asksForAll;
  };
  const std::wstring folder = folder_;
  const Case cases[] = {
      {"prefetch files", "prefetch", [folder](EntryFeed& f) { return readPrefetch(folder, false, f); }, 1 + 6},
      {"bam values", "bam", [=](EntryFeed& f) { return readBamEntries(HKEY_CURRENT_USER, bamValues, f); }, 1 + 1 + 6},
      {"bam keys", "bam", [=](EntryFeed& f) { return readBamEntries(HKEY_CURRENT_USER, bamKeys, f); }, 1 + 6 + 6},
      {"userassist values", "userassist",
       [=](EntryFeed& f) { return readUserAssist(HKEY_CURRENT_USER, userAssistValues, f); }, 1 + 1 + 1 + 6},
      {"userassist keys", "userassist",
       [=](EntryFeed& f) { return readUserAssist(HKEY_CURRENT_USER, userAssistKeys, f); }, 1 + 1 + 6 + 6},
  };
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("any", "exe_name", "*")};
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(std::string(c.loop) + " read whole");
      int asks = 0;
      std::vector<Finding> findings;
      ExecutionHistoryResult result;
      runExecutionHistory(ruleSet, {{c.source, c.read}}, [&asks] { return ++asks < 0; }, findings, result);
      EXPECT_EQ(asks, c.asksForAll);
      ASSERT_EQ(findings.size(), 1u + planted);
      EXPECT_EQ(findings.back().detail, std::string(c.source) + " 6 entries");  // after its hits
      EXPECT_TRUE(result.notes.empty());
    }
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.loop) + " after " + std::to_string(n));
      const EntryFeed* feed = nullptr;  // the phase's own, seen through the source
      bool stopped = false;
      int asksAfterStop = 0;
      const StopPredicate stop = [&] {
        if (stopped) ++asksAfterStop;
        stopped = feed != nullptr && feed->taken >= n;
        return stopped;
      };
      const ExecutionSourceReader watched = [&](EntryFeed& f) {
        feed = &f;
        return c.read(f);
      };
      int laterReads = 0;
      const ExecutionSourceReader later = [&laterReads](EntryFeed&) {
        ++laterReads;
        return std::string();
      };
      std::vector<Finding> findings;
      ExecutionHistoryResult result;
      runExecutionHistory(ruleSet, {{c.source, watched}, {"later", later}}, stop, findings, result);

      EXPECT_TRUE(stopped);
      EXPECT_EQ(asksAfterStop, 0);
      EXPECT_EQ(laterReads, 0);
      ASSERT_EQ(findings.size(), 1 + n);
      EXPECT_EQ(findings.back().detail, std::string(c.source) + " " + std::to_string(n) + " entries cut short");
      EXPECT_EQ(findings.back().severity, "clean");  // a stop is no failure to read
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(findings[i].ruleId, "any");
      EXPECT_EQ(result.notes, std::vector<std::string>{"execution history"});
    }
  }
}

// A source each of whose entries takes a second of the clock.
ExecutionSourceReader ticking(FakeClock& clock, ExecutionSourceReader read) {
  return [&clock, read](EntryFeed& feed) {
    const std::function<void(const ExecutionEntry&)> take = feed.take;
    feed.take = [&clock, take](const ExecutionEntry& entry) {
      clock.time += 1s;
      take(entry);
    };
    std::string error = read(feed);
    feed.take = take;
    return error;
  };
}

// The flood of many BAM values over several users, in little: a user
// flooded with values ends at its share of the BAM source, the next user is
// still read, and so is UserAssist after it, whatever BAM holds. Without the
// shares the flood would take the whole phase.
TEST(ExecutionHistoryShares, AFloodedBamUserKeepsNeitherTheNextUserNorUserAssistFromBeingRead) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"shares"));
  for (int i = 0; i < 100; ++i) {
    root.setBinary(L"bam\\S-1-5-21-1", toWide("\\Device\\X\\decoy" + std::to_string(i) + ".exe"),
                   fileTimeBytes(stampValue));
  }
  root.setBinary(L"bam\\S-1-5-21-2", L"\\Device\\X\\Tools\\injector.exe", fileTimeBytes(stampValue));
  root.setBinary(std::wstring(L"ua\\") + userAssistProgramsGuid + L"\\Count",
                 toWide(rot13("C:\\Tools\\autoclicker.exe")), userAssistData(72, 4, stampValue));
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("decoy", "exe_name", "decoy*.exe"), rule("injector", "path_pattern", "\\Tools\\injector"),
                   rule("clicker", "exe_name", "autoclicker.exe")};
  const std::wstring bam = root.path() + L"\\bam";
  const std::wstring userAssist = root.path() + L"\\ua";
  FakeClock clock;
  const SteadyTime end = SteadyTime{} + 60s;
  const StopPredicate stop = [&clock, end] { return clock.time >= end; };
  const std::vector<ExecutionSource> sources = {
      {"prefetch", [](EntryFeed&) { return std::string(); }},
      {"bam", ticking(clock, [bam](EntryFeed& f) { return readBamEntries(HKEY_CURRENT_USER, bam, f); })},
      {"userassist",
       ticking(clock, [userAssist](EntryFeed& f) { return readUserAssist(HKEY_CURRENT_USER, userAssist, f); })},
  };
  std::vector<Finding> findings;
  ExecutionHistoryResult result;
  runExecutionHistory(ruleSet, sources, stop, findings, result, end, clock.reading());

  // Prefetch leaves its 20 s; BAM may run until 30 s, its first user until 15 s.
  EXPECT_EQ(countRule(findings, "decoy"), 15u);
  EXPECT_EQ(countRule(findings, "injector"), 1u);
  EXPECT_EQ(countRule(findings, "clicker"), 1u);
  EXPECT_LT(placeOf(findings, "bam 16 entries cut short"), findings.size());
  EXPECT_LT(placeOf(findings, "userassist 1 entries"), findings.size());
  EXPECT_EQ(result.notes, std::vector<std::string>{"execution history"});
  EXPECT_EQ(clock.time, SteadyTime{} + 17s);
}

// Empty GUID subkeys the player adds beside the programs GUID cannot shrink
// its time: it reads first with half of the source's, whatever their number.
TEST(ExecutionHistoryShares, SubkeysAddedBesideTheFirstDoNotShrinkItsShare) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"ua-decoys"));
  for (int i = 0; i < 5; ++i) {
    root.setBinary(std::wstring(userAssistProgramsGuid) + L"\\Count",
                   toWide(rot13("C:\\Tools\\tool" + std::to_string(i) + ".exe")), userAssistData(72, 1, stampValue));
  }
  for (int i = 0; i < 500; ++i) root.addSubkey(L"{decoy-" + std::to_wstring(i) + L"}");
  FakeClock clock;
  std::vector<ExecutionEntry> entries;
  EntryFeed feed = keepInto(entries);
  const std::function<void(const ExecutionEntry&)> keep = feed.take;
  feed.take = [&clock, keep](const ExecutionEntry& entry) {
    clock.time += 1s;  // each entry takes a second
    keep(entry);
  };
  feed.end = SteadyTime{} + 60s;
  feed.now = clock.reading();
  EXPECT_EQ(readUserAssist(HKEY_CURRENT_USER, root.path(), feed), "");
  // Shared by 501 subkeys, the programs GUID would have had a tenth of a
  // second: one entry. With half of the minute it reads all five.
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_FALSE(feed.subkeyCutShort);
}

// The running user's key goes first wherever it sorts, and is read once.
TEST(ReadBamEntries, ReadsTheNamedUserFirstAndOnlyOnce) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"bam-first"));
  for (int i = 0; i < 3; ++i) {
    root.setBinary(L"S-1-5-21-1", toWide("\\Device\\X\\other" + std::to_string(i) + ".exe"),
                   fileTimeBytes(stampValue));
  }
  root.setBinary(L"S-1-5-21-9", L"\\Device\\X\\mine.exe", fileTimeBytes(stampValue));
  for (const wchar_t* first : {L"s-1-5-21-9", L"S-1-5-21-404", L""}) {
    SCOPED_TRACE(toUtf8(first));
    std::vector<ExecutionEntry> entries;
    EntryFeed feed = keepInto(entries);
    EXPECT_EQ(readBamEntries(HKEY_CURRENT_USER, root.path(), feed, first), "") << "a missing user is no error";
    ASSERT_EQ(entries.size(), 4u);
    const bool mineFirst = std::wstring(first) == L"s-1-5-21-9";
    EXPECT_EQ(entries[mineFirst ? 0 : 3].name, "mine.exe");
  }
}

// Nothing is kept of an entry but its hits: a flood of entries with paths of
// 48 KB each passes through the phase without the memory growing with it,
// and the hits stop at each rule's cap with the note.
TEST(ExecutionHistoryMemory, EntriesAreMatchedAsReadAndOnlyCappedHitsKept) {
  constexpr std::size_t flood = 5000;
  std::string folder = "C:\\";
  while (folder.size() < 48000) folder += "\xE6\xB0\xB4";  // three bytes, one UTF-16 unit each
  auto workingSet = [] {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<std::size_t>(counters.WorkingSetSize);
  };
  std::size_t before = 0;
  std::size_t during = 0;
  const ExecutionSourceReader flooding = [&](EntryFeed& feed) {
    before = workingSet();
    for (std::size_t i = 0; i < flood; ++i) {
      const std::string name = "f" + std::to_string(i) + ".exe";
      takeEntry(feed, entryOf("userassist", folder + "\\" + name, name, "", ""));
    }
    during = workingSet();
    return std::string();
  };
  rules::RuleSet ruleSet;
  ruleSet.rules = {rule("any", "exe_name", "f*.exe"), rule("path", "path_pattern", "\\f1")};
  std::vector<Finding> findings;
  ExecutionHistoryResult result;
  runExecutionHistory(ruleSet, {{"userassist", flooding}}, [] { return false; }, findings, result);

  // Kept, the entries would hold 240 MB.
  EXPECT_LT(during - std::min(during, before), std::size_t{64} << 20);
  ASSERT_EQ(findings.size(), 100 + 100 + 1);
  EXPECT_EQ(findings.back().detail, "userassist " + std::to_string(flood) + " entries");
  auto hitsOf = [&findings](const char* ruleId) {
    return std::count_if(findings.begin(), findings.end(), [ruleId](const Finding& f) { return f.ruleId == ruleId; });
  };
  EXPECT_EQ(hitsOf("any"), 100);
  EXPECT_EQ(hitsOf("path"), 100);
  EXPECT_EQ(findings[0].evidence.name, "f0.exe");  // in the order read
  EXPECT_EQ(findings[0].evidence.path.size(), 1023u);
  EXPECT_EQ(result.notes, std::vector<std::string>{"execution history matches capped"});
}

// The whole phase over fixtures in the places Windows keeps these records:
// the prefix's own Prefetch folder, a BAM user key in the machine registry
// and a UserAssist GUID of the current user. Entries that the prefix holds
// already are counted first and never relied on; the fixture's Prefetch
// files go again afterwards.
class ExecutionHistoryPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = pidText();
    device_ = driveCDevice();
    ASSERT_FALSE(device_.empty());
    // What the prefix has before the fixtures go in.
    std::vector<ExecutionEntry> existing;
    bamBefore_ = bamInto(HKEY_LOCAL_MACHINE, bamRoot, existing);
    bamCount_ = existing.size();
    existing.clear();
    userAssistBefore_ = userAssistInto(HKEY_CURRENT_USER, userAssistRoot, existing);
    userAssistCount_ = existing.size();

    prefetch_ = windowsFolder() + L"\\Prefetch";
    if (CreateDirectoryW(prefetch_.c_str(), nullptr)) madePrefetch_ = true;
    existing.clear();
    prefetchInto(prefetch_, false, existing);
    prefetchCount_ = existing.size();
    writePrefetch(toWide("DRVKTOOL" + pid_ + ".EXE-0000ABCD.pf"));
    for (int i = 0; i < 101; ++i) {
      writePrefetch(toWide("DRVKCAP" + pid_ + "_" + std::to_string(i) + ".EXE-1234ABCD.pf"));
    }
    // A decoy SystemRoot whose Prefetch folder is empty hides nothing.
    decoy_ = test_files::makeTempDir(L"systemroot");
    CreateDirectoryW((decoy_ + L"\\Prefetch").c_str(), nullptr);
    systemRoot_.emplace(L"SystemRoot", decoy_);

    bam_.emplace(HKEY_LOCAL_MACHINE, std::wstring(bamRoot) + L"\\S-1-5-21-7-7-7-" + toWide(pid_));
    bam_->setBinary(L"", toWide(device_ + "\\Tools\\drvkbam" + pid_ + ".exe"), fileTimeBytes(stampValue));
    userAssist_.emplace(HKEY_CURRENT_USER,
                        std::wstring(userAssistRoot) + L"\\{DRAVIK00-0000-0000-0000-" + toWide(pid_) + L"}\\Count");
    userAssist_->setBinary(L"", toWide(rot13("C:\\Games\\drvkua" + pid_ + ".exe")), userAssistData(72, 7, stampValue));
    userAssist_->setBinary(L"", toWide(rot13("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\drvkknown" + pid_ + ".exe")),
                           userAssistData(72, 3, stampValue));

    ruleSet_.rules = {
        rule("r-tool", "exe_name", "drvktool" + pid_ + ".exe"),
        rule("r-cap", "exe_name", "DRVKCAP" + pid_ + "_*"),
        rule("r-bam", "path_pattern", "\\TOOLS\\drvkbam" + pid_),
        rule("r-ua", "path_pattern", "Games\\drvkua" + pid_),
        rule("r-pf", "path_pattern", "DRVKTOOL" + pid_),  // only the Prefetch file's path holds it
        rule("r-known", "path_pattern", "\\System32\\drvkknown" + pid_),  // stored under the folder's id
    };
  }
  void TearDown() override {
    userAssist_.reset();
    bam_.reset();
    systemRoot_.reset();
    for (const std::wstring& file : written_) DeleteFileW(file.c_str());
    if (madePrefetch_) RemoveDirectoryW(prefetch_.c_str());
    if (!decoy_.empty()) test_files::removeTree(decoy_);
  }
  void writePrefetch(const std::wstring& name) {
    written_.push_back(prefetch_ + L"\\" + name);
    test_files::writeFile(written_.back(), "");
    setWriteTime(written_.back(), stampValue);
  }
  std::string prefetchSummary(std::size_t added) const {
    return "prefetch " + std::to_string(prefetchCount_ + added) + " entries";
  }
  // The notes a source of the prefix would add whatever the fixtures hold.
  static bool failsAnyway(const std::string& before) {
    return !before.empty() && before.find("not present") == std::string::npos;
  }

  std::string pid_;
  std::string device_;
  std::string bamBefore_;
  std::string userAssistBefore_;
  std::size_t bamCount_ = 0;
  std::size_t userAssistCount_ = 0;
  std::size_t prefetchCount_ = 0;
  std::wstring prefetch_;
  bool madePrefetch_ = false;
  std::vector<std::wstring> written_;
  std::wstring decoy_;
  std::optional<ScopedEnv> systemRoot_;
  std::optional<ScopedKey> bam_;
  std::optional<ScopedKey> userAssist_;
  rules::RuleSet ruleSet_;
};

TEST_F(ExecutionHistoryPhase, ReadsAllThreeSourcesThenMatches) {
  std::vector<Finding> findings;
  ExecutionHistoryResult result;
  int asks = 0;
  collectExecutionHistory(ruleSet_, findings, [&asks] { return ++asks < 0; }, result);
  // Once before each source and at least once before each entry.
  EXPECT_GE(static_cast<std::size_t>(asks), 3 + prefetchCount_ + 102 + bamCount_ + 1 + userAssistCount_ + 2);

  const std::size_t summaries[] = {
      placeOf(findings, prefetchSummary(102)),
      placeOf(findings, "bam " + std::to_string(bamCount_ + 1) + " entries"),
      placeOf(findings, "userassist " + std::to_string(userAssistCount_ + 2) + " entries"),
  };
  for (const std::size_t at : summaries) {
    ASSERT_LT(at, findings.size());
    EXPECT_EQ(findings[at].severity, "clean");
    EXPECT_EQ(findings[at].module, "execution_history");
  }

  EXPECT_EQ(countRule(findings, "r-tool"), 1u);
  EXPECT_EQ(countRule(findings, "r-cap"), 100u);
  EXPECT_EQ(countRule(findings, "r-bam"), 1u);
  EXPECT_EQ(countRule(findings, "r-ua"), 1u);
  EXPECT_EQ(countRule(findings, "r-pf"), 0u);  // path rules skip Prefetch files
  EXPECT_EQ(countRule(findings, "r-known"), 1u);
  const Finding* known = firstOfRule(findings, "r-known");
  ASSERT_NE(known, nullptr);
  wchar_t system[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  EXPECT_EQ(asciiLower(known->evidence.path),
            asciiLower(toUtf8(std::wstring(system, length))) + "\\drvkknown" + pid_ + ".exe");
  EXPECT_EQ(known->evidence.name, "drvkknown" + pid_ + ".exe");

  const Finding* tool = firstOfRule(findings, "r-tool");
  ASSERT_NE(tool, nullptr);
  const std::string toolPath = toUtf8(prefetch_) + "\\DRVKTOOL" + pid_ + ".EXE-0000ABCD.pf";
  EXPECT_EQ(tool->detail, "prefetch " + toolPath + " last run " + stampText);
  EXPECT_EQ(tool->evidence.path, toolPath);
  EXPECT_EQ(tool->evidence.name, "DRVKTOOL" + pid_ + ".EXE");
  EXPECT_EQ(tool->evidence.source, "prefetch");
  const Finding* bam = firstOfRule(findings, "r-bam");
  ASSERT_NE(bam, nullptr);
  EXPECT_EQ(bam->detail, "bam C:\\Tools\\drvkbam" + pid_ + ".exe last run " + stampText);
  EXPECT_EQ(bam->evidence.name, "drvkbam" + pid_ + ".exe");
  const Finding* userAssist = firstOfRule(findings, "r-ua");
  ASSERT_NE(userAssist, nullptr);
  EXPECT_EQ(userAssist->detail, "userassist C:\\Games\\drvkua" + pid_ + ".exe last run " + stampText + " run count 7");
  EXPECT_EQ(userAssist->evidence.source, "userassist");
  // Each source's matches as they were found, then its summary; the
  // sources in their order.
  EXPECT_LT(tool, &findings[summaries[0]]);
  EXPECT_LT(&findings[summaries[0]], bam);
  EXPECT_LT(bam, &findings[summaries[1]]);
  EXPECT_LT(&findings[summaries[1]], userAssist);
  EXPECT_LT(userAssist, &findings[summaries[2]]);

  std::vector<std::string> expected;
  if (failsAnyway(bamBefore_)) expected.push_back("execution history bam");
  if (failsAnyway(userAssistBefore_)) expected.push_back("execution history userassist");
  expected.push_back("execution history matches capped");
  EXPECT_EQ(result.notes, expected);
}

TEST_F(ExecutionHistoryPhase, StopAtTheStartRunsNothing) {
  std::vector<Finding> findings;
  ExecutionHistoryResult result;
  int asks = 0;
  collectExecutionHistory(ruleSet_, findings, [&asks] { return ++asks > 0; }, result);
  EXPECT_EQ(asks, 1);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(result.notes, std::vector<std::string>{"execution history"});
}

TEST_F(ExecutionHistoryPhase, StopAfterPrefetchStillMatchesItsEntries) {
  std::vector<Finding> findings;
  ExecutionHistoryResult result;
  // True from the moment the prefetch summary is in, after its matches:
  // before bam starts.
  bool stopped = false;
  int asksAfterStop = 0;
  collectExecutionHistory(ruleSet_, findings,
                          [&] {
                            if (stopped) ++asksAfterStop;
                            stopped = !findings.empty() && findings.back().ruleId.empty();
                            return stopped;
                          },
                          result);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(asksAfterStop, 0);
  ASSERT_EQ(findings.size(), 102u);
  EXPECT_EQ(findings.back().detail, prefetchSummary(102));
  EXPECT_EQ(countRule(findings, "r-tool"), 1u);
  EXPECT_EQ(countRule(findings, "r-cap"), 100u);
  EXPECT_EQ(result.notes, (std::vector<std::string>{"execution history", "execution history matches capped"}));
}

// The prefix's Prefetch folder moved aside for one test, and back.
class ScopedMovedAside {
 public:
  explicit ScopedMovedAside(std::wstring path) : path_(std::move(path)), aside_(path_ + L".dravik-aside") {
    EXPECT_TRUE(MoveFileW(path_.c_str(), aside_.c_str())) << GetLastError();
  }
  ~ScopedMovedAside() { MoveFileW(aside_.c_str(), path_.c_str()); }
  ScopedMovedAside(const ScopedMovedAside&) = delete;
  ScopedMovedAside& operator=(const ScopedMovedAside&) = delete;

 private:
  std::wstring path_;
  std::wstring aside_;
};

TEST_F(ExecutionHistoryPhase, MissingPrefetchFolderIsAReadFailure) {
  const ScopedMovedAside aside(prefetch_);
  const ScopedValue enable(HKEY_LOCAL_MACHINE, prefetchSwitch, L"EnablePrefetcher");
  for (const DWORD value : {3ul, 0ul}) {
    enable.set(REG_DWORD, &value, sizeof value);
    const std::string text = value == 0 ? "prefetch: disabled" : "prefetch: no entries";
    std::vector<Finding> findings;
    ExecutionHistoryResult result;
    collectExecutionHistory(ruleSet_, findings, [] { return false; }, result);
    ASSERT_GE(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, "review");  // no "prefetch 0 entries" before it
    EXPECT_EQ(findings[0].detail, "could not read: " + text);
    EXPECT_EQ(findings[0].error, text);
    EXPECT_LT(placeOf(findings, "bam " + std::to_string(bamCount_ + 1) + " entries"), findings.size());
    ASSERT_FALSE(result.notes.empty());
    EXPECT_EQ(result.notes[0], "execution history prefetch");
    EXPECT_EQ(countRule(findings, "r-bam"), 1u);
    EXPECT_EQ(countRule(findings, "r-tool"), 0u);
  }
}

}  // namespace

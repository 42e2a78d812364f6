/*
 * Tests the helpers that turn a program path stored with a braced known-folder id at its front
 * into an ordinary path. Parsing cases check which texts `splitKnownFolderPrefix` accepts and what
 * it leaves as the rest. Substitution cases drive `resolveKnownFolderPrefix` with a lambda
 * resolver that records unknown ids. The remaining tests ask the running system through
 * `knownFolderPath` and `systemWindowsFolder`. They compare the answers case-insensitively with
 * `GetSystemDirectoryW` and check that decoy environment variables do not change them.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/known_folders.h"
#include "collectors/user_folders_fixture.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

using test_files::ScopedEnv;

// Gives the reference system folder that the system-backed tests compare against. If
// `GetSystemDirectoryW` fails it returns 0, so the result is an empty string, and each caller
// asserts against that before comparing.
std::wstring systemDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  return std::wstring(buffer, length);
}

// Program paths as UserAssist stores them on Windows 10 and 11: the id of a
// known folder in place of the folder.
TEST(SplitKnownFolderPrefix, SplitsTheLeadingIdOffRealShapedPaths) {
  // Each case pairs a stored path with the id expected from its braces and the text left after
  // them.
  struct Case {
    const char* path;
    KNOWNFOLDERID id;
    const char* rest;
  };
  // The last three cases show that the rest may be empty or a lone separator. They also show that
  // UTF-8 bytes after the id are handed back unchanged.
  const Case cases[] = {
      {"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe", FOLDERID_System, "\\cmd.exe"},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\Mozilla Firefox\\firefox.exe", FOLDERID_ProgramFilesX64,
       "\\Mozilla Firefox\\firefox.exe"},
      {"{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}\\Minecraft Launcher\\MinecraftLauncher.exe", FOLDERID_ProgramFilesX86,
       "\\Minecraft Launcher\\MinecraftLauncher.exe"},
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}\\regedit.exe", FOLDERID_Windows, "\\regedit.exe"},
      {"{0139D44E-6AFE-49F2-8690-3DAFCAE6FFB8}\\Accessories\\Paint.lnk", FOLDERID_CommonPrograms,
       "\\Accessories\\Paint.lnk"},
      {"{1ac14e77-02e7-4e5d-b744-2eb1ae5198b7}\\notepad.exe", FOLDERID_System, "\\notepad.exe"},  // lower case
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}", FOLDERID_Windows, ""},  // the folder itself
      {"{F38BF404-1D43-42F2-9305-67DE0B28FC23}\\", FOLDERID_Windows, "\\"},
      {"{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}\\\xC3\x84pp\\t\xC3\xA4st.exe", FOLDERID_ProgramFilesX86,
       "\\\xC3\x84pp\\t\xC3\xA4st.exe"},
  };
  for (const Case& c : cases) {
    // An `ASSERT` failure here ends the whole test, so `prefix->` below is only reached when a
    // value is present.
    const std::optional<KnownFolderPrefix> prefix = splitKnownFolderPrefix(c.path);
    ASSERT_TRUE(prefix.has_value()) << c.path;
    EXPECT_TRUE(IsEqualGUID(prefix->id, c.id)) << c.path;
    EXPECT_EQ(prefix->rest, c.rest) << c.path;
  }
}

TEST(SplitKnownFolderPrefix, LeavesEverythingElseAlone) {
  // Each entry breaks one requirement: the opening brace must come first, the braces must enclose
  // exactly a 36-character hexadecimal id in the 8-4-4-4-12 dashed layout, and the id must be
  // followed by a backslash or by the end of the text.
  const char* const paths[] = {
      "C:\\Windows\\System32\\cmd.exe",
      "Microsoft.Windows.Explorer",
      "Microsoft.InternetExplorer.Default",
      "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}cmd.exe",    // no separator after the id
      "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}/cmd.exe",   // not the separator Windows writes
      "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B}\\cmd.exe",   // one digit short
      "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7A}\\cmd.exe", // one digit more
      "{1AC14E77-02E7-4E5D-B744-2EB1AE5198BG}\\cmd.exe",  // not hexadecimal
      "{1AC14E77+02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe",
      "{1AC14E7702E7-4E5D-B744-2EB1AE5198B7F}\\cmd.exe",
      "1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe",
      " {1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe",
      "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7",
      "{}",
      "{",
      "",
  };
  for (const char* path : paths) EXPECT_FALSE(splitKnownFolderPrefix(path).has_value()) << path;
}

TEST(ResolveKnownFolderPrefix, PutsTheFolderInPlaceOfAKnownIdOnly) {
  std::vector<std::wstring> asked;
  // `asked` gains an entry only when the resolver is given an id it does not map, and that id gets
  // an empty answer.
  const KnownFolderResolver resolve = [&asked](const KNOWNFOLDERID& id) -> std::wstring {
    if (IsEqualGUID(id, FOLDERID_System)) return L"C:\\WINDOWS\\system32";
    if (IsEqualGUID(id, FOLDERID_ProgramFilesX86)) return L"D:\\Program Files (x86)";
    if (IsEqualGUID(id, FOLDERID_RoamingAppData)) return L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming";
    asked.push_back(L"unknown");
    return std::wstring();
  };
  // An empty answer from the resolver leaves the stored text unchanged rather than dropping the
  // id.
  const std::pair<const char*, const char*> cases[] = {
      {"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe", "C:\\WINDOWS\\system32\\cmd.exe"},
      {"{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}\\Minecraft Launcher\\MinecraftLauncher.exe",
       "D:\\Program Files (x86)\\Minecraft Launcher\\MinecraftLauncher.exe"},
      {"{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}\\.minecraft\\x.jar",
       "C:\\Users\\J\xC3\xBCrgen\\AppData\\Roaming\\.minecraft\\x.jar"},
      {"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}", "C:\\WINDOWS\\system32"},
      // An id the resolver does not know keeps the stored text.
      {"{9E3995AB-1F9C-4F13-B827-48B24B6C7174}\\TaskBar\\File Explorer.lnk",
       "{9E3995AB-1F9C-4F13-B827-48B24B6C7174}\\TaskBar\\File Explorer.lnk"},
      {"Microsoft.Windows.Explorer", "Microsoft.Windows.Explorer"},
      {"C:\\Games\\launcher.exe", "C:\\Games\\launcher.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveKnownFolderPrefix(c.first, resolve), c.second) << c.first;
  // Only the `{9E3995AB-…}` case asks for an unknown id. If either plain-text case had reached the
  // resolver, it would also have returned empty and pushed an entry, making the count 2 or 3.
  EXPECT_EQ(asked.size(), 1u) << "only texts that start with an id reach the resolver";
  // With a null resolver, the text comes back unchanged even when its id is known.
  EXPECT_EQ(resolveKnownFolderPrefix("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe", nullptr),
            "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe");
}

// Under the test platform for real: the system folder is a folder Wine knows.
TEST(KnownFolderPath, ResolvesRealIdsAndNothingForUnknownOnes) {
  const std::wstring system = systemDirectory();
  ASSERT_FALSE(system.empty());
  // Both sides are lowercased because the case of the two answers may differ.
  EXPECT_EQ(asciiLower(toUtf8(knownFolderPath(FOLDERID_System))), asciiLower(toUtf8(system)));
  EXPECT_EQ(asciiLower(resolveKnownFolderPrefix("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\cmd.exe", knownFolderPath)),
            asciiLower(toUtf8(system)) + "\\cmd.exe");
  const GUID unknown = {0xD2A71C00, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
  EXPECT_EQ(knownFolderPath(unknown), L"");
  EXPECT_EQ(resolveKnownFolderPrefix("{D2A71C00-0000-4000-8000-000000000001}\\x.exe", knownFolderPath),
            "{D2A71C00-0000-4000-8000-000000000001}\\x.exe");
}

// The folder variables of our own environment are whatever the player
// started us with; the system's answers do not follow them.
TEST(KnownFolderPath, IgnoresTheFolderVariablesOfTheEnvironment) {
  // The ids whose folders are usually also named by the environment variables overridden below.
  const KNOWNFOLDERID ids[] = {FOLDERID_RoamingAppData, FOLDERID_LocalAppData, FOLDERID_Profile,
                               FOLDERID_ProgramData,    FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86};
  std::vector<std::wstring> before;
  for (const KNOWNFOLDERID& id : ids) {
    before.push_back(knownFolderPath(id));
    EXPECT_FALSE(before.back().empty());
  }
  const std::wstring windows = systemWindowsFolder();
  ASSERT_FALSE(windows.empty());

  // A fresh empty folder serves as the decoy value for every variable.
  const std::wstring empty = test_files::makeTempDir(L"decoy");
  {
    // The variables stay overridden only inside this block, where the `ScopedEnv` objects live.
    // `removeTree` runs after the block ends.
    const ScopedEnv vars[] = {{L"APPDATA", empty},      {L"LOCALAPPDATA", empty},      {L"USERPROFILE", empty},
                              {L"ProgramData", empty},  {L"ProgramFiles", empty},      {L"ProgramFiles(x86)", empty},
                              {L"SystemRoot", empty},   {L"windir", empty},            {L"ALLUSERSPROFILE", empty}};
    // Each answer must equal the one read before the overrides; the index `i` names the id that
    // differed.
    for (std::size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(knownFolderPath(ids[i]), before[i]) << i;
    EXPECT_EQ(systemWindowsFolder(), windows);
  }
  test_files::removeTree(empty);
}

TEST(SystemWindowsFolder, IsTheParentOfTheSystemFolder) {
  const std::wstring windows = systemWindowsFolder();
  ASSERT_FALSE(windows.empty());
  const std::wstring system = systemDirectory();
  // `rfind(prefix, 0) == 0` tests whether `prefix` starts the text. The added backslash stops a
  // folder such as `C:\Win` from matching `C:\Windows\…`.
  EXPECT_EQ(asciiLower(toUtf8(system)).rfind(asciiLower(toUtf8(windows)) + "\\", 0), 0u) << toUtf8(system);
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <string>

#include "foundation/file_paths.h"
#include "support/temp_files.h"

namespace {

TEST(ExtendedPath, TurnsAbsolutePathsIntoTheLiteralForm) {
  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"C:\\Users\\a\\x.jar", L"\\\\?\\C:\\Users\\a\\x.jar"},
      {L"c:/Users//a/./x.jar", L"\\\\?\\c:\\Users\\a\\x.jar"},
      {L"C:\\a\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\..\\a", L"\\\\?\\C:\\a"},  // never above the drive
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"C:\\dir\\", L"\\\\?\\C:\\dir\\"},
      {L"C:\\dir\\name. ", L"\\\\?\\C:\\dir\\name. "},  // trailing dot and space kept
      {L"C:\\dir\\aux", L"\\\\?\\C:\\dir\\aux"},
      {L"\\\\server\\share\\a\\..\\b", L"\\\\?\\UNC\\server\\share\\b"},
      {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\server\\share\\..\\..", L"\\\\?\\UNC\\server\\share\\"},
      // Left alone: already extended, device paths, relative and drive-relative.
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"\\\\server", L"\\\\server"},
      {L"a\\b", L"a\\b"},
      {L"C:a", L"C:a"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(extendedPath(c.path), c.expected) << c.path.size();
}

// A name Windows would otherwise cut ("x." is "x" in the plain form) in a
// folder deeper than MAX_PATH is reached through the extended form.
TEST(ExtendedPath, ReachesWhatThePlainFormCannot) {
  const std::wstring root = test_files::makeTempDir(L"long-path");
  std::wstring deep = root;
  while (deep.size() < 400) {
    deep += L"\\" + std::wstring(40, L'd');
    ASSERT_TRUE(CreateDirectoryW(extendedPath(deep).c_str(), nullptr));
  }
  const std::wstring file = deep + L"\\name.";
  HANDLE h = CreateFileW(extendedPath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_TRUE(GetFileAttributesExW(extendedPath(file).c_str(), GetFileExInfoStandard, &data));
  EXPECT_TRUE(DeleteFileW(extendedPath(file).c_str()));
  test_files::removeTree(root);
}

TEST(FileApiPath, GivesOrdinaryPathsInTheExtendedFormAndRefusesDevices) {
  struct Case {
    std::wstring path;
    std::wstring expected;  // empty: refused
  };
  const std::wstring deep = L"C:\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b') + L"\\x.jar";
  const Case cases[] = {
      {L"C:\\Users\\a\\x.jar", L"\\\\?\\C:\\Users\\a\\x.jar"},
      {L"d:/games/../mods/aux.txt", L"\\\\?\\d:\\mods\\aux.txt"},
      {L"C:\\dir\\x.", L"\\\\?\\C:\\dir\\x."},
      {deep, L"\\\\?\\" + deep},  // deeper than MAX_PATH: the form without the limit
      {L"\\\\server\\share\\Documents\\x.jar", L"\\\\?\\UNC\\server\\share\\Documents\\x.jar"},
      {L"\\\\server\\pipes\\x", L"\\\\?\\UNC\\server\\pipes\\x"},  // only the exact share names are pipes
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\?\\unc\\server\\share", L"\\\\?\\unc\\server\\share"},
      // The device namespace: pipes, devices, volumes, the object tree.
      {L"\\\\.\\pipe\\x", L""},
      {L"//./pipe/x", L""},
      {L"\\\\.\\C:\\x.jar", L""},
      {L"\\\\.\\PhysicalDrive0", L""},
      {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\x", L""},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", L""},
      {L"\\\\?\\C:", L""},  // the volume itself, not its root folder
      {L"\\\\?\\C:/x", L""},
      {L"//?/C:/x", L""},
      {L"\\??\\C:\\x", L""},
      {L"\\\\.", L""},
      {L"\\\\?", L""},
      // Shares Windows hands to the pipe and mailslot drivers.
      {L"\\\\server\\pipe\\x", L""},
      {L"\\\\localhost\\PIPE\\x", L""},
      {L"\\\\server\\MailSlot\\x", L""},
      {L"\\\\server\\ipc$\\x", L""},
      {L"\\\\?\\UNC\\localhost\\pipe\\x", L""},
      {L"\\\\server", L""},
      {L"\\\\server\\", L""},
      // Relative: the current folder decides, and "COM1" or "aux" is a device.
      {L"COM1", L""},
      {L"aux.txt", L""},
      {L"dir\\x.jar", L""},
      {L"\\Windows\\Prefetch", L""},
      {L"C:x.jar", L""},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(fileApiPath(c.path), c.expected) << std::string(c.path.begin(), c.path.end());
}

// Paths other processes name are opened only on a drive letter: never a
// share, whatever its name, nor anything the device namespace reaches.
TEST(IsDriveLetterPath, OnlyAbsolutePathsOnADriveLetter) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"C:\\Users\\a\\x.jar", true},
      {L"d:/games/x.jar", true},
      {L"C:\\", true},
      {L"\\\\?\\C:\\a\\x.jar", true},
      {L"\\\\server\\share\\x.jar", false},
      {L"//server/share/x.jar", false},
      {L"\\\\?\\UNC\\server\\share\\x.jar", false},
      {L"\\\\.\\C:\\x.jar", false},
      {L"\\\\?\\C:", false},
      {L"\\\\?\\C:/x", false},
      {L"//?/C:/x", false},
      {L"\\??\\C:\\x", false},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x", false},
      {L"C:x.jar", false},
      {L"C:", false},
      {L"x.jar", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDriveLetterPath(c.first), c.second) << std::string(c.first, c.first + std::wcslen(c.first));
  }
}

TEST(IsCloudPlaceholder, OnlyContentsElsewhereCount) {
  const std::pair<std::uint32_t, bool> cases[] = {
      {FILE_ATTRIBUTE_NORMAL, false},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, false},
      // A downloaded cloud file: a sparse reparse point, pinned or not.
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT | 0x00080000, false},
      {fileAttributeRecallOnOpen | FILE_ATTRIBUTE_DIRECTORY, false},  // a folder's listing, not file contents
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT | 0x00100000 |
           fileAttributeRecallOnDataAccess,
       true},  // an online-only OneDrive file
      {fileAttributeRecallOnDataAccess, true},
      {FILE_ATTRIBUTE_OFFLINE, true},
      {FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_ARCHIVE, true},
      {attributesUnknown, false},  // every bit set, but it says nothing
  };
  for (const auto& c : cases) EXPECT_EQ(isCloudPlaceholder(c.first), c.second) << std::hex << c.first;
}

}  // namespace

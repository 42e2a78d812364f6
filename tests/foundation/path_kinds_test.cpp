#include "foundation/path_kinds.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_files.h"

namespace {

// A letter this computer has no drive for, if any.
wchar_t unmappedLetter() {
  // An empty dosDeviceTarget means no drive is defined for the letter; returning 0 when none is
  // free skips the unmapped-letter check.
  for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
    if (dosDeviceTarget(letter).empty()) return letter;
  }
  return 0;
}

TEST(IsLocalDrivePath, OnlyPathsOnALocalVolumeOfThisComputer) {
  const std::wstring temp = test_files::makeTempDir(L"path-kinds");
  EXPECT_TRUE(isLocalDrivePath(temp));
  EXPECT_TRUE(isLocalDrivePath(L"\\\\?\\" + temp));
  EXPECT_TRUE(isLocalDrivePath(temp + L"\\aux.txt"));  // opened literally: a file, not the device
  for (const std::wstring& refused :
       {std::wstring(L"\\\\127.0.0.1\\c$\\temp"), std::wstring(L"\\\\?\\UNC\\127.0.0.1\\c$\\temp"),
        std::wstring(L"\\\\.\\pipe\\x"), std::wstring(L"\\\\.\\C:\\x"),
        std::wstring(L"temp"), std::wstring(L"\\temp"), std::wstring()}) {
    EXPECT_FALSE(isLocalDrivePath(refused)) << std::string(refused.begin(), refused.end());
  }
  if (const wchar_t letter = unmappedLetter()) {
    EXPECT_FALSE(isLocalDrivePath(std::wstring(1, letter) + L":\\x"));
  }
  test_files::removeTree(temp);
}

}  // namespace

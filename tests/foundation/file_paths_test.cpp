#include <gtest/gtest.h>

#include <windows.h>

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

}  // namespace

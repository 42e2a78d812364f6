#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "foundation/file_open.h"
#include "foundation/file_paths.h"
#include "support/temp_files.h"

namespace {

// A file that grows after it was opened is read only as far as it reached
// then: a writer cannot keep a read going past its limit.
TEST(OpenContents, ReadsNoFurtherThanTheSizeMeasuredAtOpening) {
  const std::wstring dir = test_files::makeTempDir(L"open-contents");
  const std::wstring path = dir + L"\\growing.log";
  test_files::writeFile(path, "0123456789");

  const OpenedContents file = openContents(path, 16, attributesUnknown);
  ASSERT_EQ(file.status, ContentsStatus::opened);
  EXPECT_EQ(file.size, 10u);
  test_files::appendFile(path, std::string(100, 'x'));  // now 110 bytes, well past the limit of 16

  unsigned char buffer[200] = {};
  std::size_t read = 0;
  EXPECT_TRUE(readUpTo(file.handle.get(), buffer, static_cast<std::size_t>(file.size), read));
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "0123456789");

  // Measured again, it is too large and nothing is read.
  const OpenedContents grown = openContents(path, 16, attributesUnknown);
  EXPECT_EQ(grown.status, ContentsStatus::tooLarge);
  EXPECT_FALSE(grown.handle);
  test_files::removeTree(dir);
}

TEST(FileAttributesOf, AsksAboutFilesAndFoldersButNotRefusedPaths) {
  const std::wstring dir = test_files::makeTempDir(L"file-attributes");
  const std::wstring path = dir + L"\\seven.txt";
  test_files::writeFile(path, "1234567");
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(fileAttributesOf(path, data));
  EXPECT_EQ(data.nFileSizeLow, 7u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  ASSERT_TRUE(fileAttributesOf(dir + L"\\sub\\..\\seven.txt", data)) << "resolved as the extended form needs";
  EXPECT_EQ(data.nFileSizeLow, 7u);
  ASSERT_TRUE(fileAttributesOf(dir, data));
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  EXPECT_FALSE(fileAttributesOf(dir + L"\\missing.txt", data));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  for (const std::wstring& refused : {std::wstring(L"\\\\.\\pipe\\attributes"), std::wstring(L"seven.txt"),
                                      std::wstring(L"\\\\?\\GLOBALROOT\\Device\\Null"), std::wstring(L"C:")}) {
    SetLastError(0);
    EXPECT_FALSE(fileAttributesOf(refused, data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  }
  test_files::removeTree(dir);
}

TEST(OpenContents, RefusesWhatIsNoFileOnThisComputer) {
  const std::wstring dir = test_files::makeTempDir(L"open-contents");
  const std::wstring path = dir + L"\\held.jar";
  test_files::writeFile(path, "abc");
  // Held without sharing: a listing that says "cloud" is believed without an
  // open, so the lock cannot make it "unreadable".
  HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openContents(path, 100, fileAttributeRecallOnDataAccess).status, ContentsStatus::cloudFile);
  EXPECT_EQ(openContents(path, 100, FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_ARCHIVE).status,
            ContentsStatus::cloudFile);
  EXPECT_EQ(openContents(path, 100, FILE_ATTRIBUTE_ARCHIVE).status, ContentsStatus::unreadable);
  CloseHandle(exclusive);

  EXPECT_EQ(openContents(dir, 100, attributesUnknown).status, ContentsStatus::unreadable);  // a folder
  EXPECT_EQ(openContents(dir + L"\\missing", 100, attributesUnknown).status, ContentsStatus::unreadable);
  test_files::removeTree(dir);
}

// Wine keeps no cloud attributes on files, so the handle's answer is passed
// in: the values are those Windows gives an online-only OneDrive file and a
// downloaded one.
int attributeQueries = 0;
std::uint32_t onlineOnly(HANDLE) {
  ++attributeQueries;
  return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT | 0x00100000 |
         fileAttributeRecallOnDataAccess;
}
std::uint32_t downloaded(HANDLE) {
  ++attributeQueries;
  return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT | 0x00080000;
}
std::uint32_t cannotSay(HANDLE) {
  ++attributeQueries;
  return attributesUnknown;
}

TEST(OpenContents, WithoutAListingAsksTheHandleBeforeReading) {
  const std::wstring dir = test_files::makeTempDir(L"open-contents");
  const std::wstring path = dir + L"\\synced.jar";
  test_files::writeFile(path, "abc");

  attributeQueries = 0;
  const OpenedContents placeholder = openContents(path, 100, attributesUnknown, onlineOnly);
  EXPECT_EQ(placeholder.status, ContentsStatus::cloudFile);
  EXPECT_FALSE(placeholder.handle);
  EXPECT_EQ(attributeQueries, 1);

  for (const HandleAttributesCall call : {downloaded, cannotSay}) {
    const OpenedContents file = openContents(path, 100, attributesUnknown, call);
    EXPECT_EQ(file.status, ContentsStatus::opened);
    EXPECT_EQ(file.size, 3u);
    EXPECT_TRUE(file.handle);
  }
  EXPECT_EQ(attributeQueries, 3);

  // A listing already told: the handle is not asked again.
  const OpenedContents listed = openContents(path, 100, FILE_ATTRIBUTE_ARCHIVE, onlineOnly);
  EXPECT_EQ(listed.status, ContentsStatus::opened);
  EXPECT_TRUE(listed.handle);
  EXPECT_EQ(attributeQueries, 3);

  // The real query answers for an ordinary file.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::uint32_t attributes = handleAttributes(file);
  CloseHandle(file);
  EXPECT_NE(attributes, attributesUnknown);
  EXPECT_FALSE(isCloudPlaceholder(attributes));
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  test_files::removeTree(dir);
}

}  // namespace

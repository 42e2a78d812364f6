#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "collectors/served_pipe.h"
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


// The device types and characteristics FileFsDeviceInformation gives, as
// the driver kit numbers them.
TEST(IsLocalDiskDevice, OnlyALocalDiskVolumeNotMarkedRemote) {
  constexpr std::uint32_t remote = 0x10;     // FILE_REMOTE_DEVICE
  constexpr std::uint32_t removable = 0x01;  // FILE_REMOVABLE_MEDIA
  constexpr std::uint32_t readOnly = 0x02;   // FILE_READ_ONLY_DEVICE
  constexpr std::uint32_t virtualVolume = 0x40;  // FILE_VIRTUAL_VOLUME
  constexpr std::uint32_t mounted = 0x20;        // FILE_DEVICE_IS_MOUNTED: a volume's files have it
  struct Case {
    const char* name;
    std::uint32_t type;
    bool local;  // without the remote flag; never with it
  };
  const Case cases[] = {
      {"disk", 0x07, true},                   // FILE_DEVICE_DISK
      {"disk file system", 0x08, true},       // FILE_DEVICE_DISK_FILE_SYSTEM
      {"virtual disk", 0x24, true},           // FILE_DEVICE_VIRTUAL_DISK
      {"cd-rom", 0x02, true},                 // FILE_DEVICE_CD_ROM
      {"cd-rom file system", 0x03, true},     // FILE_DEVICE_CD_ROM_FILE_SYSTEM
      {"named pipe", 0x11, false},            // FILE_DEVICE_NAMED_PIPE
      {"network file system", 0x14, false},   // FILE_DEVICE_NETWORK_FILE_SYSTEM
      {"network", 0x12, false},               // FILE_DEVICE_NETWORK
      {"network redirector", 0x28, false},    // FILE_DEVICE_NETWORK_REDIRECTOR
      {"dfs", 0x06, false},                   // FILE_DEVICE_DFS
      {"mailslot", 0x0c, false},              // FILE_DEVICE_MAILSLOT
      {"null", 0x15, false},                  // FILE_DEVICE_NULL
      {"console", 0x50, false},               // FILE_DEVICE_CONSOLE
      {"keyboard", 0x0b, false},              // FILE_DEVICE_KEYBOARD
      {"serial port", 0x1b, false},           // FILE_DEVICE_SERIAL_PORT
      {"unknown", 0x22, false},               // FILE_DEVICE_UNKNOWN
      {"none", 0x00, false},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t other : {0u, mounted, removable, readOnly, virtualVolume, removable | readOnly | mounted}) {
      EXPECT_EQ(isLocalDiskDevice(c.type, other), c.local) << c.name << " " << other;
      EXPECT_FALSE(isLocalDiskDevice(c.type, other | remote)) << c.name << " remote " << other;
    }
  }
  EXPECT_FALSE(isLocalDiskDevice(0x07, 0xFFFFFFFFu)) << "every flag, the remote one among them";
}

// Asked of real handles: a file and a folder on C:, a served pipe from both
// of its ends, the null device. Wine answers a file or folder of its C:
// drive (a folder of the host's) as FILE_DEVICE_DISK_FILE_SYSTEM, where
// Windows answers one on an NTFS volume as FILE_DEVICE_DISK: both are a
// local disk here, but only Windows shows the second. Pipes (FILE_DEVICE_
// NAMED_PIPE) and NUL (FILE_DEVICE_NULL) it answers as Windows does. No
// share can be had here, so the remote flag is seen only in the table
// above; that a file on a mapped share comes with it is Windows' to show.
TEST(IsOnLocalDisk, AFileOrFolderOnCIsAndAPipeOrADeviceIsNot) {
  const std::wstring dir = test_files::makeTempDir(L"on-local-disk");
  ASSERT_EQ(dir.rfind(L"C:\\", 0), 0u) << "the prefix's temporary folder is on C:";
  const std::wstring path = dir + L"\\local.txt";
  test_files::writeFile(path, "abc");
  const OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  EXPECT_TRUE(isOnLocalDisk(file.get()));
  const OwnedHandle folder(CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(isOnLocalDisk(folder.get()));

  const test_files::ServedPipe served(test_files::pipeName(L"-local-disk"));
  ASSERT_TRUE(served.listening());
  const OwnedHandle client(
      CreateFileW(served.name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << GetLastError();
  EXPECT_FALSE(isOnLocalDisk(client.get()));
  const OwnedHandle server(CreateNamedPipeW(test_files::pipeName(L"-local-disk-2").c_str(), PIPE_ACCESS_INBOUND,
                                            PIPE_TYPE_BYTE, 1, 16, 16, 0, nullptr));
  ASSERT_TRUE(server);
  EXPECT_FALSE(isOnLocalDisk(server.get()));

  const OwnedHandle null(CreateFileW(L"\\\\.\\NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  if (null) {
    EXPECT_FALSE(isOnLocalDisk(null.get()));
  }
  EXPECT_FALSE(isOnLocalDisk(INVALID_HANDLE_VALUE)) << "what cannot be told is no local disk";
  EXPECT_FALSE(isOnLocalDisk(nullptr));

  // The opens refuse what is not on a local disk (they refuse a pipe's name
  // before that, by its path; see fileApiPath).
  EXPECT_EQ(openContents(path, 100, attributesUnknown).status, ContentsStatus::opened);
  test_files::removeTree(dir);
}

}  // namespace

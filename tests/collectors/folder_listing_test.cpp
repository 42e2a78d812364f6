// A folder's listing as the walk reads it: batches of FILE_FULL_DIR_INFO
// records, fed here as bytes in the layout Windows writes, and the real
// calls under Wine checked against FindFirstFileExW on the same folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collectors/folder_listing.h"
#include "collectors/guarded_bytes.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

std::string u8(const std::wstring& text) { return toUtf8(text); }

// A batch built record by record: each 8-byte aligned, linked to the next,
// every field filled (those the reader does not take hold plausible values,
// so a reader that took the wrong offset would notice).
struct ListingBatch {
  std::string bytes;
  std::size_t last = 0;  // offset of the record added last

  void put(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  }

  // `nameBytes` overrides the name length field when not negative.
  ListingBatch& record(const std::wstring& name, std::uint32_t attributes, std::uint64_t size = 0,
                       std::uint32_t eaSize = 0, int nameBytes = -1) {
    if (!bytes.empty()) {
      const std::size_t aligned = (bytes.size() + 7) & ~std::size_t{7};
      bytes.resize(aligned, '\0');
      put(last, aligned - last, 4);  // the link of the record before
    }
    const std::size_t at = bytes.size();
    last = at;
    bytes.resize(at + offsetof(FILE_FULL_DIR_INFO, FileName) + 2 * name.size(), '\0');
    put(at + offsetof(FILE_FULL_DIR_INFO, FileIndex), 0x1234, 4);
    put(at + offsetof(FILE_FULL_DIR_INFO, CreationTime), 0x01D9000000000001ull, 8);
    put(at + offsetof(FILE_FULL_DIR_INFO, LastAccessTime), 0x01D9000000000002ull, 8);
    put(at + offsetof(FILE_FULL_DIR_INFO, LastWriteTime), 0x01D9000000000003ull, 8);
    put(at + offsetof(FILE_FULL_DIR_INFO, ChangeTime), 0x01D9000000000004ull, 8);
    put(at + offsetof(FILE_FULL_DIR_INFO, EndOfFile), size, 8);
    put(at + offsetof(FILE_FULL_DIR_INFO, AllocationSize), (size + 4095) & ~std::uint64_t{4095}, 8);
    put(at + offsetof(FILE_FULL_DIR_INFO, FileAttributes), attributes, 4);
    put(at + offsetof(FILE_FULL_DIR_INFO, FileNameLength), nameBytes >= 0 ? nameBytes : 2 * name.size(), 4);
    put(at + offsetof(FILE_FULL_DIR_INFO, EaSize), eaSize, 4);
    for (std::size_t i = 0; i < name.size(); ++i) put(at + offsetof(FILE_FULL_DIR_INFO, FileName) + 2 * i, name[i], 2);
    return *this;
  }
};

// Every record of a batch, as the walk takes them: from offset 0 along the
// links, until one cannot be read or is the last.
std::vector<ListedEntry> readAll(const std::string& bytes) {
  const GuardedBytes guarded(bytes);
  std::vector<ListedEntry> entries;
  std::size_t offset = 0;
  for (;;) {
    ListedEntry entry;
    std::size_t next = 0;
    if (!readListedEntry(guarded.data(), guarded.size(), offset, entry, next)) break;
    entries.push_back(entry);
    if (next == 0) break;
    offset = next;
  }
  return entries;
}

std::vector<std::wstring> namesOf(const std::vector<ListedEntry>& entries) {
  std::vector<std::wstring> names;
  for (const ListedEntry& e : entries) names.push_back(e.name);
  return names;
}

TEST(ReadListedEntry, TakesEachRecordAlongItsLinks) {
  ListingBatch batch;
  batch.record(L".", FILE_ATTRIBUTE_DIRECTORY)
      .record(L"caf\u00e9.exe", FILE_ATTRIBUTE_ARCHIVE, 0x123456789ull, 0x40)
      .record(L"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, 0xA000000C);
  const std::vector<ListedEntry> entries = readAll(batch.bytes);
  ASSERT_EQ(namesOf(entries), (std::vector<std::wstring>{L".", L"caf\u00e9.exe", L"link"}));
  const ListedEntry& file = entries[1];
  EXPECT_EQ(file.attributes, static_cast<std::uint32_t>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(file.size, 0x123456789ull);
  EXPECT_EQ(file.creation.dwHighDateTime, 0x01D90000u);
  EXPECT_EQ(file.creation.dwLowDateTime, 1u);
  EXPECT_EQ(file.lastWrite.dwLowDateTime, 3u);
  EXPECT_EQ(file.reparseTag, 0u) << "the size of extended attributes is no tag";
  EXPECT_EQ(entries[2].reparseTag, 0xA000000Cu) << "a reparse point's record carries its tag there";
}

// Bytes Windows does not write end the batch at the last whole record, and
// nothing past the batch is ever read (the bytes end at a guard page).
TEST(ReadListedEntry, RecordsThatDoNotFitEndTheBatch) {
  const auto withLink = [](ListingBatch batch, std::uint32_t link) {
    batch.put(batch.last, link, 4);
    return batch.bytes;
  };
  ListingBatch two;
  two.record(L"a", 0).record(L"b", 0);
  ListingBatch longName;
  longName.record(L"a", 0).record(L"bbbb", 0, 0, 0, 2 * 4 + 2);  // claims one character more than the batch has
  ListingBatch odd;
  odd.record(L"ab", 0, 0, 0, 3);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::wstring> names;
  };
  const Case cases[] = {
      {"two records", two.bytes, {L"a", L"b"}},
      {"a last record linking past the batch", withLink(two, 1000), {L"a", L"b"}},
      {"a link back into its own fixed part", withLink(two, 8), {L"a", L"b"}},
      {"a name past the batch", longName.bytes, {L"a"}},
      {"a cut fixed part", two.bytes.substr(0, two.last + 60), {L"a"}},
      {"nothing", "", {}},
      {"an odd name length drops the half character", odd.bytes, {L"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(namesOf(readAll(c.bytes)), c.names) << c.what;

  // A link that does not move past its record's fixed part ends the batch
  // rather than read the same record again.
  ListingBatch looping;
  looping.record(L"a", 0);
  looping.put(0, 4, 4);
  looping.bytes.resize(200, '\0');
  const GuardedBytes guarded(looping.bytes);
  ListedEntry entry;
  std::size_t next = 99;
  ASSERT_TRUE(readListedEntry(guarded.data(), guarded.size(), 0, entry, next));
  EXPECT_EQ(next, 0u);
  EXPECT_FALSE(readListedEntry(guarded.data(), guarded.size(), guarded.size() + 1, entry, next));
}

// What FindFirstFileExW lists of a folder.
std::map<std::wstring, WIN32_FIND_DATAW> listedByFind(const std::wstring& folder) {
  std::map<std::wstring, WIN32_FIND_DATAW> listed;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return listed;
  do {
    listed[entry.cFileName] = entry;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return listed;
}

// What the walk's calls list of a folder open as `handle`, batch by batch.
std::vector<ListedEntry> listedByHandle(HANDLE handle) {
  std::vector<ListedEntry> entries;
  const std::unique_ptr<std::uint64_t[]> storage(new std::uint64_t[listingBatchBytes / 8]);
  unsigned char* batch = reinterpret_cast<unsigned char*>(storage.get());
  while (readListingBatch(handle, batch)) {
    for (std::size_t offset = 0, next = 0;; offset = next) {
      ListedEntry entry;
      if (!readListedEntry(batch, listingBatchBytes, offset, entry, next)) break;
      entries.push_back(entry);
      if (next == 0) break;
    }
  }
  return entries;
}

// The real calls: a folder opened by its path and one opened through it
// list what FindFirstFileExW lists, with the same attributes, sizes and
// times, over more than one batch.
TEST(FolderListing, ListsWhatFindFirstFileListsThroughThePathOrTheParent) {
  const std::wstring root = test_files::makeTempDir(L"listing");
  const std::wstring sub = root + L"\\Sub folder";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  test_files::writeFile(root + L"\\small.txt", "abc");
  for (int i = 0; i < 400; ++i) {
    test_files::writeFile(sub + L"\\a-file-with-a-name-of-some-length-" + std::to_wstring(i) + L".dat",
                          std::string(static_cast<std::size_t>(i), 'x'));
  }
  OpenedFolder opened = openFolder(root + L"\\");
  ASSERT_EQ(opened.end, FolderOpenEnd::opened);
  const OwnedHandle rootFolder = std::move(opened.handle);
  ASSERT_TRUE(rootFolder);
  const OwnedHandle subFolder = openChildFolder(rootFolder.get(), L"Sub folder", 10);
  ASSERT_TRUE(subFolder);
  struct Case {
    std::wstring path;
    HANDLE handle;
  };
  for (const Case& c : {Case{root, rootFolder.get()}, Case{sub, subFolder.get()}}) {
    const std::map<std::wstring, WIN32_FIND_DATAW> expected = listedByFind(c.path);
    const std::vector<ListedEntry> listed = listedByHandle(c.handle);
    ASSERT_EQ(listed.size(), expected.size());
    for (const ListedEntry& e : listed) {
      const auto it = expected.find(e.name);
      ASSERT_NE(it, expected.end());
      const WIN32_FIND_DATAW& f = it->second;
      EXPECT_EQ(e.attributes, f.dwFileAttributes);
      EXPECT_EQ(e.size, (static_cast<std::uint64_t>(f.nFileSizeHigh) << 32) | f.nFileSizeLow);
      EXPECT_EQ(e.lastWrite.dwLowDateTime, f.ftLastWriteTime.dwLowDateTime);
      EXPECT_EQ(e.lastWrite.dwHighDateTime, f.ftLastWriteTime.dwHighDateTime);
      EXPECT_EQ(e.creation.dwLowDateTime, f.ftCreationTime.dwLowDateTime);
    }
  }
  // Only a folder opens as a child, only a name within the parent. By its
  // path, a file or a missing folder fails with what a listing of it
  // (FindFirstFileExW of "<path>\*") says, and a device is never opened.
  EXPECT_FALSE(openChildFolder(rootFolder.get(), L"small.txt", 9));
  EXPECT_FALSE(openChildFolder(rootFolder.get(), L"missing", 7));
  EXPECT_FALSE(openChildFolder(rootFolder.get(), L"", 0));
  struct Refused {
    std::wstring path;
    DWORD error;
  };
  for (const Refused& c : {Refused{root + L"\\small.txt", ERROR_DIRECTORY},
                           Refused{root + L"\\missing", ERROR_PATH_NOT_FOUND},
                           Refused{root + L"\\missing\\deeper", ERROR_PATH_NOT_FOUND},
                           Refused{L"\\\\.\\pipe\\listing", ERROR_INVALID_NAME}}) {
    const OpenedFolder refused = openFolder(c.path);
    EXPECT_EQ(refused.end, FolderOpenEnd::failed) << u8(c.path);
    EXPECT_FALSE(refused.handle);
    EXPECT_EQ(refused.error, c.error) << u8(c.path);
  }
  test_files::removeTree(root);
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include "foundation/file_open.h"
#include "rules/file_hash.h"
#include "support/temp_files.h"

namespace {

TEST(Sha256File, HashesContentsAndRefusesWhatItCannotRead) {
  const std::wstring dir = test_files::makeTempDir(L"hash");
  test_files::writeFile(dir + L"\\empty", "");
  test_files::writeFile(dir + L"\\abc", "abc");

  FileHash empty = sha256File(dir + L"\\empty");
  EXPECT_EQ(empty.hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.skipped, "");
  EXPECT_EQ(sha256File(dir + L"\\abc").hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Exactly one field is set: no hash is made up for what cannot be read.
  for (const std::wstring& bad : {dir + L"\\missing", dir + L"\\sub\\missing", std::wstring(), dir /* a folder */}) {
    const FileHash refused = sha256File(bad);
    EXPECT_EQ(refused.hex, "");
    EXPECT_EQ(refused.skipped, "unreadable");
  }
  test_files::removeTree(dir);
}

TEST(Sha256File, ReadsFilesLargerThanOneChunkToTheEnd) {
  const std::wstring dir = test_files::makeTempDir(L"hash");
  // 200,003 bytes: three whole 64 KiB reads and a short tail.
  std::string bytes(200003, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  test_files::writeFile(dir + L"\\pattern", bytes);
  const FileHash hash = sha256File(dir + L"\\pattern");
  EXPECT_EQ(hash.hex, "aaa1137a572394ab285096ae86aa5e48fac554adfe277fe868729e38f469329d");
  EXPECT_EQ(hash.skipped, "");
  test_files::removeTree(dir);
}

TEST(Sha256File, HashesUpToExactly64MiB) {
  const std::wstring dir = test_files::makeTempDir(L"hash");
  const std::wstring atLimit = dir + L"\\at-limit";
  const std::wstring overLimit = dir + L"\\over-limit";
  test_files::writeZeroFile(atLimit, maxHashedFileSize);
  test_files::writeZeroFile(overLimit, maxHashedFileSize + 1);

  const FileHash hashed = sha256File(atLimit);
  EXPECT_EQ(hashed.hex, "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351");
  EXPECT_EQ(hashed.skipped, "");
  const FileHash tooLarge = sha256File(overLimit);
  EXPECT_EQ(tooLarge.hex, "");
  EXPECT_EQ(tooLarge.skipped, "too_large");

  test_files::removeTree(dir);
  EXPECT_EQ(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);  // the big files are gone
}

TEST(Sha256File, RespectsOtherProgramsSharing) {
  const std::wstring dir = test_files::makeTempDir(L"hash");
  const std::wstring path = dir + L"\\held";
  test_files::writeFile(path, "abc");

  // Held open for writing and deleting, with sharing: still readable.
  HANDLE shared = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  EXPECT_EQ(sha256File(path).hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  CloseHandle(shared);

  // Held open without sharing: refused, and no hash is made up.
  HANDLE exclusive =
      CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  const FileHash locked = sha256File(path);
  EXPECT_EQ(locked.hex, "");
  EXPECT_EQ(locked.skipped, "unreadable");
  CloseHandle(exclusive);

  // Once released it hashes again, so the failure was the sharing alone.
  EXPECT_EQ(sha256File(path).skipped, "");
  test_files::removeTree(dir);
}

// A file whose contents live elsewhere is never read (reading would download
// or recall it): the listing's attributes decide before any open, and
// without a listing the opened handle's own attributes decide before any read.
TEST(Sha256File, NeverReadsACloudFile) {
  const std::wstring dir = test_files::makeTempDir(L"hash-cloud");
  const std::wstring path = dir + L"\\online-only.jar";
  test_files::writeFile(path, "abc");

  const std::uint32_t cloudListings[] = {fileAttributeRecallOnDataAccess | FILE_ATTRIBUTE_ARCHIVE,
                                         FILE_ATTRIBUTE_OFFLINE};
  for (const std::uint32_t listed : cloudListings) {
    const FileHash skipped = sha256File(path, listed);
    EXPECT_EQ(skipped.hex, "");
    EXPECT_EQ(skipped.skipped, "cloud_file");
  }
  // Listed as an ordinary file, it is hashed.
  EXPECT_EQ(sha256File(path, FILE_ATTRIBUTE_ARCHIVE).hex,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Marked offline on the file itself and passed without attributes: the
  // handle tells. (Only where the file system keeps the mark.)
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_OFFLINE));
  const bool kept = (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_OFFLINE) != 0;
  const FileHash byHandle = sha256File(path);
  test_files::removeTree(dir);
  if (!kept) GTEST_SKIP() << "this file system drops FILE_ATTRIBUTE_OFFLINE";
  EXPECT_EQ(byHandle.hex, "");
  EXPECT_EQ(byHandle.skipped, "cloud_file");
}

const char* const abcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const abdHex = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

// 1,500 links of one 64 MiB jar must cost one read, not 1,500.
TEST(HashMemo, EachFileIsReadOncePerScopeWhateverPathReachesIt) {
  const std::wstring dir = test_files::makeTempDir(L"hash-memo");
  CreateDirectoryW((dir + L"\\a").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\b").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\c").c_str(), nullptr);
  const std::wstring first = dir + L"\\a\\x.jar";
  const std::wstring link = dir + L"\\b\\x.jar";
  const std::wstring other = dir + L"\\c\\x.jar";  // same name and size, another file
  test_files::writeFile(first, "abc");
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), first.c_str(), nullptr));
  test_files::writeFile(other, "abd");

  {
    HashMemoScope scope;
    EXPECT_EQ(sha256File(first).hex, abcHex);
    EXPECT_EQ(sha256File(link).hex, abcHex);
    EXPECT_EQ(sha256File(first, FILE_ATTRIBUTE_ARCHIVE).hex, abcHex);
    EXPECT_EQ(scope.memo().filesRead, 1u);
    EXPECT_EQ(scope.memo().identitiesAsked, 3u);  // two links: known by identity
    EXPECT_EQ(sha256File(other).hex, abdHex);
    EXPECT_EQ(sha256File(other).hex, abdHex);  // the same path again
    EXPECT_EQ(scope.memo().filesRead, 2u);
    // One link: known by its path, and its identity never asked.
    EXPECT_EQ(scope.memo().identitiesAsked, 3u);

    // Rewritten through one link during the scan: read afresh, once.
    test_files::writeFile(link, "abd!");
    const FileHash rewritten = sha256File(first);
    EXPECT_NE(rewritten.hex, abcHex);
    EXPECT_EQ(sha256File(link).hex, rewritten.hex);
    EXPECT_EQ(scope.memo().filesRead, 3u);

    // Refused before reading: nothing read, nothing remembered.
    EXPECT_EQ(sha256File(dir + L"\\missing.jar").skipped, "unreadable");
    EXPECT_EQ(sha256File(other, FILE_ATTRIBUTE_OFFLINE).skipped, "cloud_file");
    EXPECT_EQ(scope.memo().filesRead, 3u);
    EXPECT_EQ(scope.memo().known.size(), 1u);
    EXPECT_EQ(scope.memo().byPath.size(), 1u);

    // A scope inside another has its own memo; the outer one is back after.
    {
      HashMemoScope inner;
      EXPECT_EQ(sha256File(other).hex, abdHex);
      EXPECT_EQ(inner.memo().filesRead, 1u);
    }
    EXPECT_EQ(sha256File(other).hex, abdHex);
    EXPECT_EQ(scope.memo().filesRead, 3u);
  }
  // No scope: every call reads, as before.
  EXPECT_EQ(sha256File(link).hex, sha256File(first).hex);
  test_files::removeTree(dir);
}

const char* const abcdHex = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";

// Measured at its open, the file grows before it is read: it is hashed as it
// was measured, and that digest must not become the hash of the larger file.
TEST(HashMemo, AFileThatGrowsOnceOpenedIsNotRememberedWithTheHashOfItsFirstPart) {
  const std::wstring dir = test_files::makeTempDir(L"hash-grow");
  const std::wstring path = dir + L"\\grows.jar";
  const std::wstring link = dir + L"\\link.jar";
  test_files::writeFile(path, "abc");
  HashMemoScope scope;
  // Known by its path, then (with a second link) by its identity.
  for (const bool linked : {false, true}) {
    if (linked) {
      ASSERT_TRUE(CreateHardLinkW(link.c_str(), path.c_str(), nullptr));
    }
    test_files::writeFile(path, "abc");
    {
      const OpenedContents opened = openContents(path, maxHashedFileSize, FILE_ATTRIBUTE_ARCHIVE);
      ASSERT_EQ(opened.status, ContentsStatus::opened);
      ASSERT_EQ(opened.size, 3u);
      test_files::appendFile(path, "d");
      EXPECT_EQ(sha256OfOpened(path, opened).hex, abcHex) << linked;
    }
    EXPECT_EQ(sha256File(path).hex, abcdHex) << linked;
    EXPECT_EQ(sha256File(linked ? link : path).hex, abcdHex) << linked;
  }
  EXPECT_EQ(scope.memo().filesRead, 4u);
  test_files::removeTree(dir);
}

TEST(HashMemo, ADigestIsKeptOnlyUnderTheStampOfTheBytesItCovers) {
  struct Case {
    const char* what;
    FileStamp atOpen;
    std::uint64_t hashed;
    FileStamp afterRead;
    bool held;
  };
  const Case cases[] = {
      {"unchanged", {3, 99}, 3, {3, 99}, true},
      {"empty", {0, 99}, 0, {0, 99}, true},
      {"grew after it was measured, before the stamp", {4, 99}, 3, {4, 99}, false},
      {"grew while read", {3, 99}, 3, {4, 100}, false},
      {"grew while read, its time put back", {3, 99}, 3, {4, 99}, false},
      {"shrank while read", {3, 99}, 2, {2, 100}, false},
      {"rewritten in place while read", {3, 99}, 3, {3, 100}, false},
      {"read short", {3, 99}, 2, {3, 99}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(stampHeld(c.atOpen, c.hashed, c.afterRead), c.held) << c.what;
}

// A 128-bit file id from its two halves, low byte first as FILE_ID_128 holds it.
std::array<unsigned char, 16> fileIdOf(std::uint64_t low, std::uint64_t high = 0) {
  std::array<unsigned char, 16> id{};
  for (std::size_t i = 0; i < 8; ++i) {
    id[i] = static_cast<unsigned char>(low >> (8 * i));
    id[8 + i] = static_cast<unsigned char>(high >> (8 * i));
  }
  return id;
}

FileIdentity identity(std::uint64_t volumeSerial, std::uint64_t low, std::uint64_t high = 0) {
  return *fileIdentityOf(volumeSerial, fileIdOf(low, high));
}

// Two digests the memo keeps as given; what they are digests of is no matter.
const Sha256Digest digestA = {{0xA1, 0x02}};
const Sha256Digest digestB = {{0xB2, 0x03}};

// What the memo answers for a file with this stamp, as text.
std::string outcome(const FileHashMemo& memo, const FileIdentity& id, const FileStamp& stamp) {
  const std::optional<Sha256Digest>* known = rememberedHash(memo, id, stamp);
  if (known == nullptr) return "not known";
  if (!known->has_value()) return "unreadable";
  return toHex((*known)->data(), (*known)->size());
}

TEST(HashMemo, IdentityNeedsAFileId) {
  // No id at all, or the all-ones id that stands for none, names no one file.
  EXPECT_FALSE(fileIdentityOf(0x1234, 0, 0).has_value());
  EXPECT_FALSE(fileIdentityOf(0x1234, 0xFFFFFFFF, 0xFFFFFFFF).has_value());
  EXPECT_FALSE(fileIdentityOf(0x1234, fileIdOf(0)).has_value());
  EXPECT_FALSE(fileIdentityOf(0x1234, fileIdOf(~0ull, ~0ull)).has_value());

  // The 64-bit index, where only it can be had, is the low half of the id:
  // the same file as NTFS's 128-bit id names it.
  const std::optional<FileIdentity> byIndex = fileIdentityOf(0x1234, 0x5, 0x6);
  ASSERT_TRUE(byIndex.has_value());
  EXPECT_EQ(byIndex->volumeSerial, 0x1234u);
  EXPECT_EQ(byIndex->fileId, fileIdOf(0x500000006ull));
  EXPECT_TRUE(*byIndex == identity(0x1234, 0x500000006ull));

  // Ids that differ only in their upper half (ReFS) are two files, and so is
  // one id on volumes whose 64-bit serials differ only in their upper half.
  EXPECT_FALSE(identity(0x1234, 7, 1) == identity(0x1234, 7, 2));
  EXPECT_FALSE(identity(0x1234, 7, 1) == identity(0x1234, 7, 0));
  EXPECT_FALSE(identity(0x1234, 7) == identity(0x100001234ull, 7));
  EXPECT_FALSE(identity(0x1234, 7) == identity(0x1235, 7));
}

// A cheat jar on a Dev Drive whose 64-bit index is that of a harmless jar
// already hashed, sized and dated to match it, does not get its hash.
TEST(HashMemo, FilesSharingTheLowHalfOfTheirIdKeepTheirOwnHashes) {
  FileHashMemo memo;
  const FileIdentity harmless = identity(0xABCD00001234ull, 0x42, 0x1);
  const FileIdentity cheat = identity(0xABCD00001234ull, 0x42, 0x2);
  const FileStamp stamp{3, 99};
  rememberHash(memo, harmless, stamp, digestA);
  EXPECT_EQ(outcome(memo, cheat, stamp), "not known");
  rememberHash(memo, cheat, stamp, digestB);
  EXPECT_EQ(memo.known.size(), 2u);
  EXPECT_EQ(outcome(memo, harmless, stamp), toHex(digestA.data(), digestA.size()));
  EXPECT_EQ(outcome(memo, cheat, stamp), toHex(digestB.data(), digestB.size()));
}

TEST(HashMemo, PathKeysAreTheExactTextSaltedPerMemo) {
  FileHashMemo memo;
  FileHashMemo other;
  other.pathSalt[0] = 1;
  const Sha256Digest key = pathKeyOf(memo, L"C:\\mc\\mods\\x.jar");
  EXPECT_EQ(pathKeyOf(memo, L"C:\\mc\\mods\\x.jar"), key);
  // Another spelling is another key: at worst the same file is read twice.
  EXPECT_NE(pathKeyOf(memo, L"C:\\mc\\mods\\X.jar"), key);
  EXPECT_NE(pathKeyOf(memo, L"\\\\?\\C:\\mc\\mods\\x.jar"), key);
  EXPECT_NE(pathKeyOf(other, L"C:\\mc\\mods\\x.jar"), key);
  // Nothing is shared between the two kinds of keys.
  const FileStamp stamp{3, 99};
  rememberHash(memo, key, stamp, digestA);
  EXPECT_NE(rememberedHash(memo, key, stamp), nullptr);
  EXPECT_EQ(rememberedHash(memo, key, FileStamp{3, 100}), nullptr);
  EXPECT_EQ(rememberedHash(memo, identity(1, 10), stamp), nullptr);
}

TEST(HashMemo, RemembersOutcomesUpToItsCapacity) {
  FileHashMemo memo;
  memo.capacity = 2;
  const FileIdentity a = identity(1, 10), b = identity(1, 11), c = identity(2, 10);
  const FileStamp stamp{3, 99};
  const std::string hexA = toHex(digestA.data(), digestA.size());
  const std::string hexB = toHex(digestB.data(), digestB.size());
  rememberHash(memo, a, stamp, digestA);
  rememberHash(memo, b, stamp, std::nullopt);  // opened, but could not be read
  rememberHash(memo, c, stamp, digestB);       // past the capacity
  EXPECT_TRUE(memo.full);
  ASSERT_EQ(memo.known.size(), 2u);
  EXPECT_EQ(outcome(memo, a, stamp), hexA);
  EXPECT_EQ(outcome(memo, b, stamp), "unreadable");
  EXPECT_EQ(outcome(memo, c, stamp), "not known");
  // A changed size or time is a changed file.
  EXPECT_EQ(outcome(memo, a, FileStamp{4, 99}), "not known");
  EXPECT_EQ(outcome(memo, a, FileStamp{3, 100}), "not known");
  // A known file's new outcome replaces the old one even when full.
  rememberHash(memo, a, FileStamp{4, 100}, digestB);
  EXPECT_EQ(outcome(memo, a, FileStamp{4, 100}), hexB);
  EXPECT_EQ(outcome(memo, a, stamp), "not known");
  rememberHash(memo, b, FileStamp{4, 100}, digestA);
  EXPECT_EQ(outcome(memo, b, FileStamp{4, 100}), hexA);
  EXPECT_EQ(memo.known.size(), 2u);
  // Files known by path count against the same capacity.
  rememberHash(memo, pathKeyOf(memo, L"C:\\x.jar"), stamp, digestA);
  EXPECT_TRUE(memo.byPath.empty());
}

TEST(Sha256File, HexOfBytes) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(toHex(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(toHex(bytes, 0), "");
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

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

  EXPECT_EQ(sha256File(dir + L"\\missing").skipped, "unreadable");
  EXPECT_EQ(sha256File(dir).skipped, "unreadable");  // a folder

  test_files::removeTree(dir);
}

}  // namespace

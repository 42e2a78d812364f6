#include <gtest/gtest.h>

#include <windows.h>

#include "collectors/finding_builders.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(MakeErrorFinding, CutsDetailAndErrorTo4096Bytes) {
  const Finding f = makeErrorFinding("processes", std::string(5000, 'x'));
  EXPECT_EQ(f.severity, "review");
  EXPECT_EQ(f.module, "processes");
  EXPECT_EQ(f.error.size(), 4096u);
  EXPECT_EQ(f.detail.size(), 4096u);
  EXPECT_EQ(f.detail.rfind("could not read: ", 0), 0u);
  EXPECT_TRUE(f.matchKey.empty());
}

TEST(MakeErrorFinding, CutsNonAsciiOnCharacterBoundaries) {
  // The euro sign has three bytes: 4096 is not a multiple of three, so the
  // error ends one byte early; the 16-byte prefix lines the detail up exactly.
  const std::string euro = "\xE2\x82\xAC";
  const Finding f = makeErrorFinding("recent_files", repeat(euro, 2000));
  EXPECT_EQ(f.error, repeat(euro, 1365));
  EXPECT_EQ(f.detail, "could not read: " + repeat(euro, 1360));
}

TEST(MakeFinding, KeepsLongMatchKeyWhole) {
  const Finding f = makeFinding("processes", "detail", std::string(5000, 'k'));
  EXPECT_EQ(f.severity, "clean");
  EXPECT_EQ(f.matchKey.size(), 5000u);
  EXPECT_EQ(f.observedAt.size(), 24u);
  EXPECT_EQ(makeFinding("processes", std::string(5000, 'd'), "k").detail.size(), 4096u);
}

TEST(MakeSystemFileFinding, TakesRuleAndKeepsDetailAsGiven) {
  rules::RuleHit hit;
  hit.ruleId = "r-17";
  hit.title = "Known cheat client";
  hit.severity = "high";
  const Finding f = makeSystemFileFinding(std::string(5000, 'd'), hit);
  EXPECT_EQ(f.severity, "high");
  EXPECT_EQ(f.module, "system_files");
  EXPECT_EQ(f.detail.size(), 5000u);
  EXPECT_EQ(f.ruleId, "r-17");
  EXPECT_EQ(f.title, "Known cheat client");
  EXPECT_EQ(f.observedAt.size(), 24u);
  EXPECT_TRUE(f.matchKey.empty());
  EXPECT_TRUE(f.error.empty());
  EXPECT_FALSE(f.evidence.present);
}

FILETIME fileTime(DWORD high, DWORD low) {
  FILETIME t;
  t.dwHighDateTime = high;
  t.dwLowDateTime = low;
  return t;
}

// The times are taken as given, not read from the file: Windows cannot store
// a zero time anyway (SetFileTime reads zero as "leave unchanged").
TEST(FillFileRecord, FillsFileFormAndHashes) {
  const std::wstring dir = test_files::makeTempDir(L"filerecord");
  const std::wstring name = L"m\u00f6d.jar";
  test_files::writeFile(dir + L"\\" + name, "abc");

  Evidence zeroTimes;
  fillFileRecord(zeroTimes, dir + L"\\" + name, name, 3, fileTime(0, 0), fileTime(0, 0));
  EXPECT_TRUE(zeroTimes.present);
  EXPECT_EQ(zeroTimes.path, toUtf8(dir) + "\\m\xC3\xB6" "d.jar");
  EXPECT_EQ(zeroTimes.name, "m\xC3\xB6" "d.jar");
  EXPECT_EQ(zeroTimes.sizeBytes, 3u);
  EXPECT_EQ(zeroTimes.modifiedAt, "1601-01-01T00:00:00.000Z");
  EXPECT_EQ(zeroTimes.createdAt, "");
  EXPECT_EQ(zeroTimes.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(zeroTimes.skipped, "");

  // Either half of the creation time being set makes it a real time.
  const FILETIME onlyHigh = fileTime(0x01d5c119, 0);
  const FILETIME onlyLow = fileTime(0, 10000000);
  Evidence high, low;
  fillFileRecord(high, dir + L"\\" + name, name, 3, onlyHigh, onlyHigh);
  fillFileRecord(low, dir + L"\\" + name, name, 3, onlyLow, onlyLow);
  EXPECT_EQ(high.createdAt, fileTimeIso(&onlyHigh));
  EXPECT_EQ(high.createdAt.substr(0, 4), "2020");
  EXPECT_EQ(low.createdAt, "1601-01-01T00:00:01.000Z");

  // A file that cannot be read keeps its record with the reason instead of a hash.
  Evidence missing;
  fillFileRecord(missing, dir + L"\\gone.jar", L"gone.jar", 5368709120ull, onlyHigh, fileTime(0, 0));
  EXPECT_TRUE(missing.present);
  EXPECT_EQ(missing.sizeBytes, 5368709120ull);
  EXPECT_EQ(missing.sha256, "");
  EXPECT_EQ(missing.skipped, "unreadable");

  // Listed as a file whose contents are in the cloud: recorded, never read.
  Evidence cloud;
  fillFileRecord(cloud, dir + L"\\" + name, name, 3, onlyHigh, onlyHigh, 0x00400000 /* recall on data access */);
  EXPECT_TRUE(cloud.present);
  EXPECT_EQ(cloud.sha256, "");
  EXPECT_EQ(cloud.skipped, "cloud_file");
  EXPECT_EQ(cloud.path, zeroTimes.path);

  test_files::removeTree(dir);
}

}  // namespace

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collectors/guarded_bytes.h"
#include "collectors/phases.h"
#include "collectors/recycle_bin.h"
#include "collectors/shares_fixture.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint64_t deletedTime = 0x01d5c1194b2b74e0ull;  // 2020-01-02T03:04:05.678Z
// Every accepted record's deletedAt must equal this text.
const std::string deletedText = "2020-01-02T03:04:05.678Z";

// Writes the low byte first: le(0x0102, 2) gives 0x02 then 0x01. Width 8 holds a full uint64;
// width 4 is the v2 length field.
std::string le(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// Two little-endian bytes per wchar_t, with no terminator added.
std::string utf16(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) bytes += le(static_cast<std::uint16_t>(c), 2);
  return bytes;
}

// Version 1: the path in a fixed field, padded with NULs to `total` bytes
// (or cut to them).
std::string v1Record(const std::wstring& path, std::uint64_t size = 1000, std::uint64_t time = deletedTime,
                     std::size_t total = 544, std::uint64_t version = 1) {
  // The layout is an 8-byte version, an 8-byte size and an 8-byte deletion time, with the path
  // starting at offset 24. The default total of 544 bytes is 24 plus a 260-character field of 520
  // bytes.
  std::string bytes = le(version, 8) + le(size, 8) + le(time, 8) + utf16(path);
  bytes.resize(total, '\0');
  return bytes;
}

// Version 2: a character count (with the terminating NUL, as Windows
// writes it) and then the path.
std::string v2Record(const std::wstring& path, std::optional<std::uint32_t> lengthField = std::nullopt,
                     std::uint64_t size = 1000, std::uint64_t time = deletedTime) {
  // The default counts the terminator that the two NUL bytes below supply. An explicit lengthField
  // lets a case declare a length that disagrees with the bytes. The v2 header is 28 bytes: the 24
  // shared with v1 plus the 4-byte count.
  const std::uint32_t length = lengthField ? *lengthField : static_cast<std::uint32_t>(path.size() + 1);
  return le(2, 8) + le(size, 8) + le(time, 8) + le(length, 4) + utf16(path) + std::string(2, '\0');
}

// Every parse reads from guarded bytes: a read past the record's end faults.
std::optional<RecycleRecord> parse(const std::string& bytes) {
  const GuardedBytes guarded(bytes);
  return parseRecycleRecord(guarded.data(), guarded.size());
}

using namespace std::chrono_literals;
using shares_fixture::OneSource;

// A stop that never fires.
const StopPredicate never = [] { return false; };

// OneSource supplies the share set for a single drive. firstFolder names the per-user folder to
// read first; an empty name sets no preference.
RecycleBinRead readBin(const std::wstring& root, const RecycleRecordSink& sink,
                       const std::wstring& firstFolder = std::wstring()) {
  OneSource drive;
  return readRecycleBin(root, firstFolder, drive.shares, sink);
}

// A clock that moves a millisecond each time it is read.
struct TickingClock {
  SteadyTime time{};
  std::function<SteadyTime()> reading() {
    return [this] { return time += 1ms; };
  }
};

// Rules get the ids b1, b2, … in pattern order, and only the first is high severity. cap is passed
// to the matcher; a cap of 0 is used below so that every hit is dropped.
rules::NameMatcher matcherFor(const std::vector<std::string>& patterns, std::uint64_t cap = rules::ruleHitCap) {
  rules::RuleSet ruleSet;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    ruleSet.rules.push_back(rules::Rule{"b" + std::to_string(i + 1), "filename_term", i == 0 ? "high" : "low",
                                        "Bin rule " + std::to_string(i + 1), patterns[i]});
  }
  return rules::NameMatcher(ruleSet, "filename_term", cap, rules::MatchMode::glob);
}

TEST(ParseRecycleRecord, ReadsBothVersions) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* path;
    const char* name;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"v1", v1Record(L"C:\\Users\\p\\tools.exe", 5368709120ull), "C:\\Users\\p\\tools.exe", "tools.exe", 5368709120ull},
      {"v2", v2Record(L"D:\\game\\mods\\x-ray.jar"), "D:\\game\\mods\\x-ray.jar", "x-ray.jar", 1000},
      // A deleted folder is named like a file; a non-ASCII path converts.
      {"v2 folder", v2Record(L"C:\\Users\\p\\\u00c4rger Tools"), "C:\\Users\\p\\\xC3\x84rger Tools",
       "\xC3\x84rger Tools", 1000},
  };
  for (const Case& c : cases) {
    const std::optional<RecycleRecord> record = parse(c.bytes);
    ASSERT_TRUE(record) << c.what;
    EXPECT_EQ(record->path, c.path) << c.what;
    EXPECT_EQ(record->name, c.name) << c.what;
    EXPECT_EQ(record->sizeBytes, c.size) << c.what;
    EXPECT_EQ(record->deletedAt, deletedText) << c.what;
  }
}

TEST(ParseRecycleRecord, TakesOnlyTheCharactersTheFileHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t pathChars;  // 0: rejected
  };
  // full.substr(3) after "C:\" makes exactly 260 characters: 520 bytes of the default 544, with no
  // NUL left in the field. longer is 270 characters in a 564-byte record, and only its first 260
  // are taken.
  const std::wstring full(260, L'a');
  const std::wstring longer = L"C:\\" + std::wstring(267, L'b');
  const std::wstring ten = L"C:\\abc.txt";  // 10 characters
  // A v1 header is 24 bytes, so a 44-byte file leaves 20 bytes or 10 characters, 45 adds a half
  // character that is dropped, and 40 leaves 8. A v2 header is 28 bytes. With length 10, 48 bytes
  // hold all ten characters, while 46 hold only nine and are rejected. Length 12 asks one
  // character past the ten plus NUL written, and length 6 takes the first six. 27 bytes cannot
  // hold the v2 header.
  const Case cases[] = {
      {"v1 path filling all 260 characters", v1Record(L"C:\\" + full.substr(3)), 260},
      {"v1 path longer than its field", v1Record(longer, 1, deletedTime, 24 + 2 * 270), 260},
      {"v1 file ending right after the path", v1Record(ten, 1, deletedTime, 44), 10},
      {"v1 file with an odd byte after the path", v1Record(ten, 1, deletedTime, 45), 10},
      {"v1 file cutting the path", v1Record(ten, 1, deletedTime, 40), 8},
      {"v2 length without terminator", v2Record(ten, 10).substr(0, 28 + 20), 10},
      {"v2 length one character past the file", v2Record(ten, 10).substr(0, 28 + 18), 0},
      {"v2 length that points past the file", v2Record(ten, 12), 0},
      {"v2 length field at its largest", v2Record(ten, 0xFFFFFFFFu), 0},
      {"v2 length shorter than the path", v2Record(ten, 6), 6},
      {"v2 of 27 bytes", v2Record(ten).substr(0, 27), 0},
  };
  // A pathChars of 0 marks a case that must be rejected outright rather than cut.
  for (const Case& c : cases) {
    const std::optional<RecycleRecord> record = parse(c.bytes);
    if (c.pathChars == 0) {
      EXPECT_FALSE(record) << c.what;
      continue;
    }
    ASSERT_TRUE(record) << c.what;
    EXPECT_EQ(record->path.size(), c.pathChars) << c.what;
  }
}

TEST(ParseRecycleRecord, RejectsWhatIsNoUsableRecord) {
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  };
  const std::wstring path = L"C:\\x\\y.exe";
  // 23 bytes cannot hold the 24-byte header, and exactly 24 bytes leave no path. A separator at
  // the end or a NUL at the start leaves an empty name. Sizes up to 2^53, the largest integer a
  // double holds exactly with every smaller one, are accepted, and one more is refused.
  const Case cases[] = {
      {"version 3", v1Record(path, 1, deletedTime, 544, 3), false},
      {"version 0", v1Record(path, 1, deletedTime, 544, 0), false},
      {"23 bytes", v1Record(path).substr(0, 23), false},
      {"no bytes at all", std::string(), false},
      {"24 bytes of version 1 (no path)", v1Record(path).substr(0, 24), false},
      {"deletion time 0", v1Record(path, 1, 0), false},
      {"deletion time Windows cannot convert", v1Record(path, 1, 0xFFFFFFFFFFFFFFFFull), false},
      {"path ending in a separator", v1Record(L"C:\\Users\\p\\"), false},
      {"path starting with NUL", v1Record(std::wstring(1, L'\0') + L"C:\\a.exe"), false},
      {"v2 with an empty path", v2Record(L"", 0), false},
      {"size of exactly 2^53", v1Record(path, 9007199254740992ull), true},
      {"size of 2^53 + 1", v1Record(path, 9007199254740993ull), false},
      {"garbage", std::string("this is not a recycle bin record at all"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.bytes).has_value(), c.accepted) << c.what;
}

// A record file cut anywhere (a truncated copy, a file still being written)
// is read only as far as it goes and never yields a path it does not hold.
TEST(ParseRecycleRecord, EveryCutOfARecordStaysWithinItsBytes) {
  const std::wstring path = L"C:\\Users\\p\\tools.exe";
  const std::string fullPath = toUtf8(path);
  for (const std::string& whole : {v1Record(path), v2Record(path)}) {
    // The version field's low byte distinguishes the two builders' output.
    const bool v2 = whole[0] == 2;
    for (std::size_t count = 0; count <= whole.size(); ++count) {
      const std::optional<RecycleRecord> record = parse(whole.substr(0, count));
      if (!record) continue;
      // Any accepted cut yields a leading part of the real path, never bytes from outside the
      // record.
      EXPECT_EQ(fullPath.rfind(record->path, 0), 0u) << count;
      // Version 2 declares its length: only a file holding all of it counts.
      if (v2) {
        EXPECT_EQ(count, whole.size());
      }
    }
    // The uncut record must still parse, so the loop has at least one accepted case to check.
    EXPECT_TRUE(parse(whole)) << (v2 ? "v2" : "v1");
  }
}

TEST(ParseRecycleRecord, CutsPathAndNameOnCharacterBoundaries) {
  const std::wstring letters(600, L'\u00e4');  // two UTF-8 bytes each
  const std::optional<RecycleRecord> record = parse(v2Record(L"C:\\" + letters));
  ASSERT_TRUE(record);
  // 600 letters are stored, but the path stops at 1023 bytes: three ASCII bytes for "C:\" and 510
  // two-byte letters, so no letter is split.
  EXPECT_EQ(record->path.size(), 1023u);  // "C:\" and 510 letters
  EXPECT_EQ(record->path.substr(0, 5), "C:\\\xC3\xA4");
  // The name is taken from the whole path before cutting, and 260 bytes are 130 whole letters.
  EXPECT_EQ(record->name.size(), 260u);  // the base name of the whole path, cut
  EXPECT_EQ(record->name.substr(0, 4), "\xC3\xA4\xC3\xA4");
}

// A fake $Recycle.Bin: per-user folders holding $I records and other files.
class RecycleTree : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test_files::makeTempDir(L"recycle-root"); }
  void TearDown() override { test_files::removeTree(root_); }

  // Paths are relative to the temp root, so each test builds its own tree.
  void write(const std::wstring& relative, const std::string& bytes) {
    test_files::writeFile(root_ + L"\\" + relative, bytes);
  }
  // The result is ignored. A folder made twice in one test is harmless.
  void folder(const std::wstring& relative) { CreateDirectoryW((root_ + L"\\" + relative).c_str(), nullptr); }

  std::wstring root_;
};

TEST_F(RecycleTree, ReadsRecordsOfEveryUserFolderAndCountsUnreadableOnes) {
  folder(L"S-1-5-21-1");
  folder(L"S-1-5-21-2");
  folder(L"S-1-5-21-2\\$Ifolder");  // a folder, not a record
  write(L"S-1-5-21-1\\$IAB12CD.exe", v2Record(L"C:\\Users\\p\\cheat.exe"));
  write(L"S-1-5-21-1\\$RAB12CD.exe", "deleted content, never read");
  write(L"S-1-5-21-1\\$Ibad.txt", v1Record(L"C:\\a.txt", 1, deletedTime, 544, 3));
  std::string tooLarge = v1Record(L"C:\\big.txt");
  tooLarge.resize(131073, '\0');
  write(L"S-1-5-21-1\\$Ibig.txt", tooLarge);
  std::string atLimit = v1Record(L"C:\\exact.txt");
  atLimit.resize(131072, '\0');
  write(L"S-1-5-21-2\\$Iexact.txt", atLimit);
  write(L"S-1-5-21-2\\$Ixyz.dll", v1Record(L"C:\\Windows\\xyz.dll"));
  write(L"desktop.ini", "[.ShellClassInfo]");
  write(L"$Iroot.txt", v1Record(L"C:\\root-level.txt"));  // not in a user folder

  std::vector<std::string> names;
  const RecycleBinRead read = readBin(root_, [&](const RecycleRecord& r) { names.push_back(r.name); });
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.unreadable, 2u);
  EXPECT_EQ(read.records, 3u);
  EXPECT_FALSE(read.stopped);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cheat.exe", "exact.txt", "xyz.dll"}));
}

// Every case gives an empty error: a missing bin, a missing drive path, an empty bin, and a
// preferred user folder that does not exist.
TEST_F(RecycleTree, MissingRootIsNoErrorButAnUnlistableOneIs) {
  std::size_t handed = 0;
  const RecycleRecordSink count = [&](const RecycleRecord&) { ++handed; };
  EXPECT_EQ(readBin(root_ + L"\\$Recycle.Bin", count).error, "");
  EXPECT_EQ(readBin(root_ + L"\\no\\such\\drive", count).error, "");
  EXPECT_EQ(readBin(root_, count).error, "") << "an empty bin";
  EXPECT_EQ(readBin(root_, count, L"S-1-5-21-404").error, "") << "no folder of the running user";

  // A file where the folder should be cannot be listed (error 267 on
  // Windows, 123 under some emulators): neither "not found" code.
  write(L"file", "x");
  const RecycleBinRead read = readBin(root_ + L"\\file", count);
  const std::string& error = read.error;
  EXPECT_EQ(error.rfind("FindFirstFile failed 0x", 0), 0u) << error;
  // Codes 2 and 3 are ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, the ones treated as a missing
  // bin above.
  EXPECT_NE(error, "FindFirstFile failed 0x00000002");
  EXPECT_NE(error, "FindFirstFile failed 0x00000003");
  EXPECT_EQ(read.records, 0u);
  EXPECT_EQ(handed, 0u);
  EXPECT_EQ(read.unreadable, 0u);
}

// Wine makes no junctions or symbolic links (CreateSymbolicLinkW claims
// success and makes nothing): the entries are given as Windows lists them.
// A per-user folder or a record that is a link may name a share that never
// answers; only what is there itself is entered or opened.
TEST(RecycleEntries, LinksAreNeitherEnteredNorOpened) {
  constexpr std::uint32_t folder = FILE_ATTRIBUTE_DIRECTORY;
  constexpr std::uint32_t file = FILE_ATTRIBUTE_ARCHIVE;
  constexpr std::uint32_t reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    const char* what;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool entered;  // as a per-user folder
    bool opened;   // as a $I record
  };
  // A folder with the reparse attribute is never entered, whatever its tag. For files, only the
  // deduplication tag lets a reparse point through as a record.
  const Case cases[] = {
      {"plain folder", folder, 0, true, false},
      {"hidden system folder", folder | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0, true, false},
      {"junction", folder | reparse, IO_REPARSE_TAG_MOUNT_POINT, false, false},
      {"folder symbolic link", folder | reparse, IO_REPARSE_TAG_SYMLINK, false, false},
      {"folder reparse point without a tag", folder | reparse, 0, false, false},
      {"plain file", file, 0, false, true},
      {"file symbolic link", file | reparse, IO_REPARSE_TAG_SYMLINK, false, false},
      {"file reparse point without a tag", file | reparse, 0, false, false},
      // The file itself, only stored another way.
      {"deduplicated file", file | reparse, 0x80000013, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRecycleUserFolder(c.attributes, c.tag), c.entered) << c.what;
    EXPECT_EQ(isRecycleRecordEntry(c.attributes, c.tag), c.opened) << c.what;
  }
}

// Each loop over what the player can multiply asks the stop predicate per
// entry and ends right there: the drive is reported as far as it was read,
// after its hits, then the phase's note; a stop that answered true is not
// asked again.
TEST_F(RecycleTree, StopEndsTheReadingAtTheEntryItAnswersFor) {
  struct Case {
    const char* what;
    int folders;
    int recordsPerFolder;
    int stopAfter;  // records read; -1: never
  };
  const Case cases[] = {
      {"records of one folder", 1, 5, 2},
      {"per-user folders", 5, 1, 2},
      {"before the drive", 3, 1, 0},
      {"never", 5, 1, -1},
  };
  for (const Case& c : cases) {
    // One bin per case, named after the case, so cases do not see each other's records.
    const std::wstring bin = toWide(c.what);  // one bin per case
    folder(bin);
    for (int f = 0; f < c.folders; ++f) {
      const std::wstring user = bin + L"\\S-1-5-21-" + std::to_wstring(f);
      folder(user);
      for (int r = 0; r < c.recordsPerFolder; ++r) {
        // Every record matches "*.dvk" and yields one b1 hit, so findings.size() equals the number
        // of records read until the drive summary is added.
        const std::wstring name = std::to_wstring(f) + L"-" + std::to_wstring(r) + L".dvk";
        write(user + L"\\$I" + name, v1Record(L"C:\\Users\\p\\" + name));
      }
    }
    rules::NameMatcher matcher = matcherFor({"*.dvk"});
    std::vector<Finding> findings;
    PhaseResult result;
    bool stopped = false;
    int asksAfterStop = 0;
    const StopPredicate stop = [&] {
      if (stopped) ++asksAfterStop;
      // Turns true once stopAfter hits are in, and stays true; any ask after that is counted as an
      // error.
      stopped = c.stopAfter >= 0 && findings.size() >= static_cast<std::size_t>(c.stopAfter);
      return stopped;
    };
    scanRecycleDrives({RecycleDrive{"E:", root_ + L"\\" + bin}}, L"", matcher, findings, stop, result);
    // Records expected before the summary: stopAfter when the stop fires, otherwise all five
    // records of the case.
    const std::size_t read = c.stopAfter >= 0 ? static_cast<std::size_t>(c.stopAfter) : 5u;
    EXPECT_EQ(asksAfterStop, 0) << c.what;
    EXPECT_EQ(result.notes, c.stopAfter >= 0 ? std::vector<std::string>{"recycle bin"} : std::vector<std::string>{})
        << c.what;
    if (c.stopAfter == 0) {
      EXPECT_TRUE(findings.empty()) << "a drive the stop keeps from starting is not reported";
      continue;
    }
    // The hits, then the drive's one summary finding.
    ASSERT_EQ(findings.size(), read + 1) << c.what;
    for (std::size_t i = 0; i < read; ++i) EXPECT_EQ(findings[i].ruleId, "b1") << c.what;
    // A stopped drive's summary adds "cut short" to the entry count.
    EXPECT_EQ(findings.back().detail, "E: " + std::to_string(read) + (c.stopAfter >= 0 ? " entries cut short" : " entries"))
        << c.what;
  }
}

// A per-user folder flooded with records ends at its share of the drive and
// the next user's folder is still read; the running user's own folder goes
// first wherever it sorts, with at most half of the drive's time.
TEST_F(RecycleTree, AFloodedUserFolderCannotHideAnotherUsersRecords) {
  folder(L"S-1-5-21-1");
  for (int r = 0; r < 100; ++r) write(L"S-1-5-21-1\\$I" + std::to_wstring(r) + L".txt", v1Record(L"C:\\flood.txt"));
  folder(L"S-1-5-21-2");
  write(L"S-1-5-21-2\\$Ivictim.exe", v1Record(L"C:\\Users\\b\\victim.exe"));
  folder(L"S-1-5-21-9");
  write(L"S-1-5-21-9\\$Imine.exe", v1Record(L"C:\\Users\\me\\mine.exe"));

  // A second for every record: the drive runs from 0 s to 60 s.
  SteadyTime time{};
  const SteadyTime end = SteadyTime{} + 60s;
  OneSource drive([&time, end] { return time >= end; }, end, [&time] { return time; });
  std::vector<std::string> names;
  // The preferred folder is given in lower case and still matches S-1-5-21-9, so folder names
  // compare without regard to case.
  const RecycleBinRead read = readRecycleBin(root_, L"s-1-5-21-9", drive.shares, [&](const RecycleRecord& r) {
    names.push_back(r.name);
    time += 1s;
  });
  // Mine from 0 s to 1 s; the flood then stops at half of the 59 s left
  // (30 records), or at all that is left after the victim's 1 s (58).
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "mine.exe");
  EXPECT_EQ(std::count(names.begin(), names.end(), "mine.exe"), 1) << "read once";
  EXPECT_EQ(std::count(names.begin(), names.end(), "victim.exe"), 1);
  const auto flood = std::count(names.begin(), names.end(), "flood.txt");
  // Which of the two bounds applies depends on how the flood's share is worked out. Both leave
  // room for the victim's record.
  EXPECT_TRUE(flood == 30 || flood == 58) << flood;
  EXPECT_TRUE(read.stopped);
  // Each record handed to the sink is counted once.
  EXPECT_EQ(read.records, names.size());
}

// The same one level up: a flooded drive ends at its share of the phase and
// the next drive is still read, its match reported.
TEST_F(RecycleTree, AFloodedDriveCannotKeepTheNextDriveFromBeingRead) {
  // E: holds 200 records, each a read of the 1 ms ticking clock or more, against a 400 ms phase.
  // The whole phase cannot go to E:.
  folder(L"flooded");
  folder(L"flooded\\S-1-5-21-1");
  for (int r = 0; r < 200; ++r) {
    write(L"flooded\\S-1-5-21-1\\$I" + std::to_wstring(r) + L".txt", v1Record(L"C:\\flood.txt"));
  }
  folder(L"next");
  folder(L"next\\S-1-5-21-1");
  write(L"next\\S-1-5-21-1\\$Icheat.dvk", v1Record(L"D:\\cheat.dvk"));
  rules::NameMatcher matcher = matcherFor({"*.dvk"});
  std::vector<Finding> findings;
  PhaseResult result;
  TickingClock clock;
  const SteadyTime end = SteadyTime{} + 400ms;
  const StopPredicate stop = [&clock, end] { return clock.time >= end; };
  scanRecycleDrives({RecycleDrive{"E:", root_ + L"\\flooded"}, RecycleDrive{"F:", root_ + L"\\next"}}, L"",
                    matcher, findings, stop, result, end, clock.reading());
  // E:'s flood matches no rule, so its summary comes first. F:'s hit and F:'s summary follow.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].detail.rfind("E: ", 0), 0u);
  EXPECT_NE(findings[0].detail.find(" entries cut short"), std::string::npos) << findings[0].detail;
  EXPECT_EQ(findings[1].ruleId, "b1");
  EXPECT_EQ(findings[1].evidence.name, "cheat.dvk");
  EXPECT_EQ(findings[2].detail, "F: 1 entries");
  // One stop note for the phase, with no drive label. A drive cut short by its share still counts
  // as a stop.
  EXPECT_EQ(result.notes, std::vector<std::string>{"recycle bin"});
}

// A match is in the findings the moment it is made: a stop that fails right
// after it (an error, memory running out) leaves it there for the scan to
// send.
TEST_F(RecycleTree, AMatchStaysFoundWhenTheStopFailsAfterIt) {
  folder(L"S-1-5-21-1");
  write(L"S-1-5-21-1\\$Ia.txt", v1Record(L"C:\\a.txt"));
  write(L"S-1-5-21-1\\$Ib.dvk", v1Record(L"C:\\cheat.dvk"));
  write(L"S-1-5-21-1\\$Ic.txt", v1Record(L"C:\\c.txt"));
  // The same scan runs once per exception type, each with fresh findings and a fresh matcher.
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "bad_alloc" : "runtime_error");
    rules::NameMatcher matcher = matcherFor({"*.dvk"});
    std::vector<Finding> findings;
    PhaseResult result;
    const StopPredicate stop = [&findings, outOfMemory] {
      // Answers false until the b1 hit is in findings, then throws. Two drives on one root make
      // sure an ask comes after the hit.
      if (std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.ruleId == "b1"; })) {
        return false;
      }
      if (outOfMemory) throw std::bad_alloc();
      throw std::runtime_error("volume gone");
    };
    // Each catch sets thrown only when the exception type matches the case, so a wrong type still
    // fails the check below.
    bool thrown = false;
    try {
      scanRecycleDrives({RecycleDrive{"E:", root_}, RecycleDrive{"F:", root_}}, L"", matcher, findings, stop,
                        result);
    } catch (const std::bad_alloc&) {
      thrown = outOfMemory;
    } catch (const std::runtime_error&) {
      thrown = !outOfMemory;
    }
    EXPECT_TRUE(thrown);
    const auto hit = std::find_if(findings.begin(), findings.end(), [](const Finding& f) { return f.ruleId == "b1"; });
    ASSERT_NE(hit, findings.end());
    EXPECT_EQ(hit->evidence.name, "cheat.dvk");
  }
}

TEST(SystemDriveFirst, PutsTheSystemDriveBeforeTheOthersInTheirOrder) {
  const std::vector<std::wstring> roots = {L"C:\\", L"D:\\", L"E:\\"};
  EXPECT_EQ(systemDriveFirst(roots, L"d:"), (std::vector<std::wstring>{L"D:\\", L"C:\\", L"E:\\"}));
  EXPECT_EQ(systemDriveFirst(roots, L"C:"), roots);
  EXPECT_EQ(systemDriveFirst(roots, L"X:"), roots);
  EXPECT_EQ(systemDriveFirst(roots, L""), roots);
  const std::vector<RecycleDrive> drives = recycleDrivesOf({L"D:\\"});
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].label, "D:");
  // The label drops the trailing backslash, and the bin is $Recycle.Bin under the root.
  EXPECT_EQ(drives[0].bin, L"D:\\$Recycle.Bin");
}

RecycleRecord record(const std::string& path, const std::string& name, std::uint64_t size) {
  // Aggregate order: path, name, sizeBytes, deletedAt.
  return RecycleRecord{path, name, size, deletedText};
}

TEST(RecycleFindings, OneFindingPerHitWithTheDeletedEvidence) {
  // cheat.exe matches both "cheat*" and "*.exe", giving b1 and b2, and notes.txt matches nothing.
  // Tools matches the wildcard-free "tools" without regard to case, giving b3. That makes three
  // findings in rule order.
  rules::NameMatcher matcher = matcherFor({"cheat*", "*.exe", "tools"});
  const std::vector<RecycleRecord> records = {
      record("C:\\Users\\p\\cheat.exe", "cheat.exe", 42),
      record("C:\\Users\\p\\notes.txt", "notes.txt", 1),
      record("C:\\Users\\p\\Tools", "Tools", 0),
  };
  std::vector<Finding> findings;
  for (const RecycleRecord& r : records) appendRecycleHits(matcher, r, findings);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].ruleId, "b1");
  EXPECT_EQ(findings[1].ruleId, "b2");
  EXPECT_EQ(findings[2].ruleId, "b3");
  EXPECT_EQ(findings[0].severity, "high");
  EXPECT_EQ(findings[1].severity, "low");
  EXPECT_EQ(findings[1].title, "Bin rule 2");
  EXPECT_EQ(findings[0].detail, "C:\\Users\\p\\cheat.exe size 42 bytes deleted " + deletedText);
  // Both hits of one record share the same detail, which is built from the record alone.
  EXPECT_EQ(findings[1].detail, findings[0].detail);
  EXPECT_EQ(findings[2].detail, "C:\\Users\\p\\Tools size 0 bytes deleted " + deletedText);
  for (const Finding& f : findings) {
    EXPECT_EQ(f.module, "recycle_bin");
    EXPECT_TRUE(f.matchKey.empty());
    EXPECT_FALSE(f.observedAt.empty());
    EXPECT_TRUE(f.evidence.present);
    EXPECT_TRUE(f.evidence.sha256.empty()) << "deleted contents are never read";
    EXPECT_TRUE(f.evidence.source.empty());
    EXPECT_EQ(f.evidence.deletedAt, deletedText);
  }
  EXPECT_EQ(findings[2].evidence.path, "C:\\Users\\p\\Tools");
  EXPECT_EQ(findings[2].evidence.name, "Tools");
  EXPECT_EQ(findings[0].evidence.sizeBytes, 42u);
}

TEST(ReportRecycleDrive, SummaryErrorsAndOneNotePerDrive) {
  struct Case {
    const char* what;
    std::string error;
    std::size_t records;
    std::uint64_t unreadable;
    std::vector<std::string> details;
    bool note;
    bool stopped;
  };
  const std::string denied = "FindFirstFile failed 0x00000005 access denied";
  // Reading the cases: hits come first and the "E: n entries" summary always follows. An error
  // adds "could not read: E: " and the error, and unreadable files add a count finding. The
  // "recycle bin E:" note appears when there is an error, an unreadable file or a stop.
  const Case cases[] = {
      {"clean drive", "", 2, 0, {"hit", "E: 2 entries"}, false, false},
      {"empty bin", "", 0, 0, {"E: 0 entries"}, false, false},
      {"error and nothing read", denied, 0, 0, {"could not read: E: " + denied}, true, false},
      {"error, records and unreadable files", denied, 1, 3,
       {"hit", "E: 1 entries", "could not read: E: " + denied, "could not read: E: 3 metadata files unreadable"},
       true, false},
      {"unreadable files only", "", 0, 1, {"E: 0 entries", "could not read: E: 1 metadata files unreadable"}, true,
       false},
      {"stopped", "", 2, 1,
       {"hit", "E: 2 entries cut short", "could not read: E: 1 metadata files unreadable"}, true, true},
  };
  for (const Case& c : cases) {
    rules::NameMatcher matcher = matcherFor({"*.hit"});
    RecycleBinRead read;
    read.error = c.error;
    read.unreadable = c.unreadable;
    read.stopped = c.stopped;
    // The drive's hits went in as they were found; the report follows them.
    std::vector<Finding> findings;
    for (std::size_t i = 0; i < c.records; ++i) {
      // Only the first record ends in ".hit", so each case has at most one hit.
      const std::string path = "E:\\r" + std::to_string(i) + (i == 0 ? ".hit" : ".txt");
      ++read.records;
      appendRecycleHits(matcher, record(path, baseName(path), 1), findings);
    }
    PhaseResult result;
    reportRecycleDrive("E:", read, findings, result);
    std::vector<std::string> details;
    // Hits are reduced to "hit" so the cases compare only report details and their order.
    for (const Finding& f : findings) details.push_back(f.ruleId.empty() ? f.detail : "hit");
    EXPECT_EQ(details, c.details) << c.what;
    EXPECT_EQ(result.notes, c.note ? std::vector<std::string>{"recycle bin E:"} : std::vector<std::string>{})
        << c.what;
  }
}

// Records in a per-user folder of the real recycle bin of C:, removed again
// afterwards (and the bin itself when the test made it).
class RecycleBinOnC : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers whether the bin was made here, so TearDown removes only a bin it created.
    createdBin_ = CreateDirectoryW(bin_.c_str(), nullptr) != 0;
    ASSERT_TRUE(createdBin_ || GetLastError() == ERROR_ALREADY_EXISTS);
    // Counts the records and unreadable files already in the real bin. The expectations below add
    // the planted ones: two readable records and one unreadable garbage file.
    const RecycleBinRead base = readBin(bin_, [](const RecycleRecord&) {});
    baseError_ = base.error;
    baseRecords_ = base.records;
    baseUnreadable_ = base.unreadable;

    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    // The process id keeps this per-user folder apart from real ones and from parallel runs.
    userFolder_ = bin_ + L"\\S-1-5-21-dravik-" + pid;
    ASSERT_TRUE(CreateDirectoryW(userFolder_.c_str(), nullptr));
    found_ = "found-" + toUtf8(pid) + ".dvk";
    // The {} keeps the default length field while setting the size to 77.
    test_files::writeFile(userFolder_ + L"\\$I" + pid + L"A.dvk", v2Record(L"C:\\Users\\p\\" + toWide(found_), {}, 77));
    test_files::writeFile(userFolder_ + L"\\$I" + pid + L"B.txt", v1Record(L"C:\\Users\\p\\other.txt"));
    test_files::writeFile(userFolder_ + L"\\$I" + pid + L"C.txt", "garbage");
  }
  void TearDown() override {
    if (!userFolder_.empty()) test_files::removeTree(userFolder_);
    if (createdBin_) RemoveDirectoryW(bin_.c_str());
  }

  const std::wstring bin_ = L"C:\\$Recycle.Bin";
  bool createdBin_ = false;
  std::string baseError_;
  std::uint64_t baseRecords_ = 0;
  std::uint64_t baseUnreadable_ = 0;
  std::wstring userFolder_;
  std::string found_;
};

TEST_F(RecycleBinOnC, CollectReportsTheDriveAndMatchesDeletedItems) {
  ASSERT_EQ(baseError_, "");
  rules::RuleSet ruleSet;
  ruleSet.rules.push_back(rules::Rule{"bin1", "filename_term", "high", "Deleted tool", found_});
  std::vector<Finding> findings;
  PhaseResult result;
  collectRecycleBin(ruleSet, findings, [] { return false; }, result);

  // The hit, the drive summary and the unreadable-files finding, in that order.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].ruleId, "bin1");
  EXPECT_EQ(findings[0].detail, "C:\\Users\\p\\" + found_ + " size 77 bytes deleted " + deletedText);
  EXPECT_EQ(findings[0].evidence.name, found_);
  EXPECT_EQ(findings[1].detail, "C: " + std::to_string(baseRecords_ + 2) + " entries");
  EXPECT_EQ(findings[2].error, "C: " + std::to_string(baseUnreadable_ + 1) + " metadata files unreadable");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"recycle bin C:"}));
}

TEST_F(RecycleBinOnC, StopBeforeALaterDriveEndsWithOneNoteThenTheCappedNote) {
  // The same drive twice stands in for two fixed drives; the stop turns
  // true once the first one is reported.
  rules::NameMatcher matcher = matcherFor({found_}, 0);  // every hit is dropped
  std::vector<Finding> findings;
  PhaseResult result;
  bool stopped = false;
  int asksAfterStop = 0;
  const StopPredicate stop = [&] {
    if (stopped) ++asksAfterStop;
    // After the first drive's summary and unreadable-files finding, findings holds two entries.
    // The stop turns true then, before the second drive starts.
    stopped = findings.size() == 2;
    return stopped;
  };
  scanRecycleDrives(recycleDrivesOf({L"C:\\", L"C:\\"}), L"", matcher, findings, stop, result);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].detail, "C: " + std::to_string(baseRecords_ + 2) + " entries");
  EXPECT_EQ(findings[1].severity, "review");
  // "recycle bin C:" comes from the unreadable file, "recycle bin" from the stop, and the capped
  // note from the dropped hits.
  EXPECT_EQ(result.notes, (std::vector<std::string>{"recycle bin C:", "recycle bin", "recycle bin matches capped"}));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(asksAfterStop, 0);

  findings.clear();
  result.notes.clear();
  // The same matcher is reused. The capped note appears even though this scan reads no drive.
  scanRecycleDrives(recycleDrivesOf({L"C:\\"}), L"", matcher, findings, [] { return true; }, result);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(result.notes, (std::vector<std::string>{"recycle bin", "recycle bin matches capped"}));
}

}  // namespace

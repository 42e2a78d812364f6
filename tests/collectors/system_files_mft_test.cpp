// The master-file-table branch of the system-files phase, driven from the
// volume's answers (byte buffers in the USN_RECORD_V2 layout) to the drive's
// summary, its note and its findings. Wine refuses FSCTL_ENUM_USN_DATA, so
// only the refusal itself is seen for real; everything else is fed.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collectors/guarded_bytes.h"
#include "support/failing_stop.h"
#include "collectors/phases.h"
#include "collectors/system_files.h"
#include "collectors/usn_records.h"
#include "foundation/file_paths.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "support/temp_files.h"

namespace {

using usn_test::UsnBuffer;

constexpr std::uint32_t directory = FILE_ATTRIBUTE_DIRECTORY;
constexpr std::uint32_t archive = FILE_ATTRIBUTE_ARCHIVE;
const char* const abcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

rules::NameMatcher matcherFor(const std::vector<std::string>& patterns) {
  rules::RuleSet ruleSet;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    ruleSet.rules.push_back(rules::Rule{"r" + std::to_string(i + 1), "filename_term", i == 0 ? "high" : "medium",
                                        "Rule " + std::to_string(i + 1), patterns[i]});
  }
  return rules::NameMatcher(ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
}

std::vector<std::string> hitIds(const std::vector<PendingMatch>& pending) {
  std::vector<std::string> ids;
  for (const PendingMatch& p : pending) ids.push_back(std::to_string(p.frn) + ":" + p.hit.ruleId);
  return ids;
}

MftScan readOne(const std::vector<unsigned char>& bytes, rules::NameMatcher& matcher, std::size_t returned = 0) {
  MftScan scan;
  if (returned == 0) returned = bytes.size();
  // Only the returned bytes are readable: a read beyond them faults.
  const GuardedBytes guarded(std::string(bytes.begin(), bytes.begin() + returned));
  readUsnRecords(guarded.data(), guarded.size(), matcher, scan);
  return scan;
}

std::vector<std::string> folderList(const MftFolderMap& map) {
  std::vector<std::string> list;
  for (const MftFolder& f : mftFolders(map)) {
    list.push_back(std::to_string(f.frn) + "<" + std::to_string(f.parent) + ":" + toUtf8(mftFolderName(map, f)));
  }
  return list;
}

TEST(ReadUsnRecords, KeepsFoldersAndCountsAndMatchesFilesOnly) {
  rules::NameMatcher matcher = matcherFor({"*.exe", "cheat*"});
  UsnBuffer buffer(0x1234);
  buffer.record(5, 5, directory, L".")
      .record(40, 5, directory, L"Games")
      .record(41, 40, archive, L"cheat.exe")                      // both rules
      .record(42, 40, archive, L"notes.txt")                      // neither
      .record(43, 40, directory, L"cheats.exe")                   // a folder is never matched
      .record(44, 40, FILE_ATTRIBUTE_REPARSE_POINT, L"link.exe")  // a file with a reparse point is
      .record(45, 5, archive, L"\u00e4.exe");

  MftScan scan = readOne(buffer.bytes, matcher);
  EXPECT_EQ(scan.fileCount, 4u);
  EXPECT_EQ(folderList(scan.folders), (std::vector<std::string>{"5<5:.", "40<5:Games", "43<40:cheats.exe"}));
  EXPECT_EQ(hitIds(scan.pending), (std::vector<std::string>{"41:r1", "41:r2", "44:r1", "45:r1"}));
  EXPECT_EQ(scan.pending[1].hit.title, "Rule 2");
  EXPECT_EQ(scan.pending[1].hit.severity, "medium");
  EXPECT_EQ(scan.pending[1].name, L"cheat.exe");
  EXPECT_EQ(scan.pending[1].parent, 40u);
  EXPECT_EQ(scan.pending[3].name, L"\u00e4.exe");
  EXPECT_EQ(scan.pending[3].parent, 5u);
}

TEST(ReadUsnRecords, HostileRecordsEndTheBufferOrAreSkipped) {
  struct Case {
    const char* what;
    UsnBuffer buffer;
    std::size_t returned;  // 0: the whole buffer
    std::uint64_t files;
  };
  const auto base = [] { return UsnBuffer(0).record(1, 5, archive, L"a.txt"); };
  std::vector<Case> cases;
  cases.push_back({"zero length ends the buffer", base().raw(2, 5, archive, L"b.txt", 0, 60, 72).record(3, 5, archive, L"c"),
                   0, 1});
  cases.push_back({"length past the returned bytes", base().raw(2, 5, archive, L"b.txt", 4096, 60, 72), 0, 1});
  {
    UsnBuffer b = base().record(2, 5, archive, L"b.txt");
    cases.push_back({"fixed part cut by the returned size", b, b.bytes.size() - 20, 1});
  }
  {
    // A length that fits, but the fixed fields would lie past the end.
    UsnBuffer b = base().raw(2, 5, archive, L"", 16, 60);
    cases.push_back({"short record whose fixed part passes the returned bytes", b, b.bytes.size() - 44, 1});
  }
  cases.push_back({"name outside its record is skipped, the next one read",
                   base().raw(2, 5, archive, L"outside", 64, 60).record(3, 5, archive, L"c"), 0, 2});
  cases.push_back({"name ending exactly at the record's end is read",
                   base().raw(2, 5, archive, L"bc", 64, 60).record(3, 5, archive, L"c"), 0, 3});
  cases.push_back({"name offset far beyond the record is skipped",
                   base().raw(2, 5, archive, L"x", 64, 0xFFFF).record(3, 5, archive, L"c"), 0, 2});
  cases.push_back({"last record's name reaching past the returned bytes",
                   base().raw(2, 5, archive, L"long-name.exe", 72, 60, 72), 0, 1});
  cases.push_back({"nothing after the start number", UsnBuffer(0), 0, 0});
  {
    UsnBuffer b = base().record(2, 5, archive, L"b.txt");
    cases.push_back({"a record exactly at the end is read", b, b.bytes.size(), 2});
    cases.push_back({"one byte short of the second record", b, b.bytes.size() - 1, 1});
  }

  for (const Case& c : cases) {
    rules::NameMatcher matcher = matcherFor({"*"});
    const MftScan scan = readOne(c.buffer.bytes, matcher, c.returned);
    EXPECT_EQ(scan.fileCount, c.files) << c.what;
    EXPECT_EQ(scan.pending.size(), c.files) << c.what;
  }
}

TEST(ReadUsnRecords, OddNameLengthDropsTheHalfCharacter) {
  rules::NameMatcher matcher = matcherFor({"abc"});
  // Seven name bytes: three whole characters and half of a fourth.
  const UsnBuffer buffer = UsnBuffer(0).raw(9, 5, archive, L"abcd", 72, 60, 0, 7).record(10, 5, archive, L"next");
  MftScan scan = readOne(buffer.bytes, matcher);
  EXPECT_EQ(scan.fileCount, 2u);
  EXPECT_EQ(hitIds(scan.pending), (std::vector<std::string>{"9:r1"}));
  EXPECT_EQ(scan.pending[0].name, L"abc");
}

// The names handed to the matcher are exactly the bytes the program's own
// conversion gives, for every kind of UTF-16 a name may hold (NTFS takes
// lone surrogates too).
TEST(NameToUtf8, GivesTheSameBytesAsTheProgramsConversion) {
  const std::wstring names[] = {
      L"", L"cheat.exe", std::wstring(1, L'\0') + L"x", L"\u007f\u0080", L"\u00dcbersicht.pdf", L"\u8a2d\u5b9a.txt",
      L"a\U0001F600b", std::wstring(L"x") + wchar_t(0xD800) + L"y", std::wstring(1, wchar_t(0xDC00)),
      std::wstring(L"end") + wchar_t(0xDBFF), std::wstring(300, L'\u00e9'),
  };
  std::string out = "left over from an earlier, longer name";
  for (const std::wstring& name : names) {
    nameToUtf8(name.data(), name.size(), out);
    EXPECT_EQ(out, toUtf8(name)) << name.size();
  }
}

// Every length a volume could return for one buffer: a record is read only
// when the whole of it lies within the returned bytes.
TEST(ReadUsnRecords, EveryCutOfABufferStaysWithinItsBytes) {
  const UsnBuffer buffer =
      UsnBuffer(0).record(1, 5, archive, L"a.txt").record(2, 5, archive, L"longer-name.dat").record(3, 5, archive, L"c");
  std::vector<std::size_t> recordEnds;
  for (std::size_t at = 8; at < buffer.bytes.size();) {
    at += buffer.bytes[at] | (buffer.bytes[at + 1] << 8);
    recordEnds.push_back(at);
  }
  ASSERT_EQ(recordEnds.size(), 3u);
  for (std::size_t returned = 0; returned <= buffer.bytes.size(); ++returned) {
    const GuardedBytes guarded(std::string(buffer.bytes.begin(), buffer.bytes.begin() + returned));
    rules::NameMatcher matcher = matcherFor({"*"});
    MftScan scan;
    readUsnRecords(guarded.data(), guarded.size(), matcher, scan);
    const auto whole = static_cast<std::uint64_t>(
        std::count_if(recordEnds.begin(), recordEnds.end(), [&](std::size_t end) { return end <= returned; }));
    EXPECT_EQ(scan.fileCount, whole) << returned;
    EXPECT_EQ(scan.pending.size(), whole) << returned;
  }
}

// Plays back a scripted series of enumeration answers.
struct ScriptedVolume {
  struct Answer {
    bool ok;
    std::vector<unsigned char> bytes;
    std::uint32_t error;
  };
  std::vector<Answer> answers;
  std::vector<std::uint64_t> starts;  // the start number each call was given

  UsnEnumCall call() {
    return [this](const UsnEnumInput& input, unsigned char* buffer, std::uint32_t size, std::uint32_t& returned,
                  std::uint32_t& error) {
      EXPECT_EQ(size, usnEnumBufferSize);
      EXPECT_EQ(input.lowUsn, 0);
      EXPECT_EQ(input.highUsn, 0x7FFFFFFFFFFFFFFF);
      starts.push_back(input.startFileReferenceNumber);
      if (starts.size() > answers.size()) {
        ADD_FAILURE() << "called after the script ended";
        error = ERROR_HANDLE_EOF;
        return false;
      }
      const Answer& a = answers[starts.size() - 1];
      if (!a.ok) {
        error = a.error;
        return false;
      }
      std::copy(a.bytes.begin(), a.bytes.end(), buffer);
      returned = static_cast<std::uint32_t>(a.bytes.size());
      return true;
    };
  }
};

TEST(EnumerateUsn, FollowsStartNumbersToTheEndOrALaterFailure) {
  const std::vector<unsigned char> first =
      UsnBuffer(700).record(5, 5, directory, L".").record(9, 5, archive, L"a").bytes;
  const std::vector<unsigned char> second = UsnBuffer(900).record(10, 5, archive, L"b").bytes;
  struct Case {
    const char* what;
    std::uint32_t finalError;
    UsnEnumStatus expected;
  };
  const Case cases[] = {
      {"end of file", ERROR_HANDLE_EOF, UsnEnumStatus::complete},
      // The rest of the volume was never read: that is not complete.
      {"a later failure", ERROR_INVALID_FUNCTION, UsnEnumStatus::cutShort},
      {"a later access denial", ERROR_ACCESS_DENIED, UsnEnumStatus::cutShort},
  };
  for (const Case& c : cases) {
    ScriptedVolume volume;
    volume.answers = {{true, first, 0}, {true, second, 0}, {false, {}, c.finalError}};
    rules::NameMatcher matcher = matcherFor({"*"});
    MftScan scan;
    int stops = 0;
    const UsnEnumStatus status = enumerateUsn(volume.call(), matcher, [&] { return ++stops, false; }, scan);
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(volume.starts, (std::vector<std::uint64_t>{0, 700, 900})) << c.what;
    EXPECT_EQ(stops, 3 + 2) << c.what << ": once per record and once per buffer";
    EXPECT_EQ(scan.fileCount, 2u) << c.what;
    EXPECT_EQ(scan.folders.count, 1u) << c.what;
    EXPECT_EQ(scan.pending.size(), 2u) << c.what;
  }
}

TEST(EnumerateUsn, FirstCallDecidesBetweenFailedAndEmpty) {
  struct Case {
    const char* what;
    ScriptedVolume::Answer answer;
    UsnEnumStatus expected;
  };
  const Case cases[] = {
      {"not supported", {false, {}, ERROR_NOT_SUPPORTED}, UsnEnumStatus::failed},
      {"access denied", {false, {}, ERROR_ACCESS_DENIED}, UsnEnumStatus::failed},
      {"end of file at once", {false, {}, ERROR_HANDLE_EOF}, UsnEnumStatus::complete},
      {"seven bytes", {true, std::vector<unsigned char>(7, 0xFF), 0}, UsnEnumStatus::complete},
  };
  for (const Case& c : cases) {
    ScriptedVolume volume;
    volume.answers = {c.answer};
    rules::NameMatcher matcher = matcherFor({"*"});
    MftScan scan;
    int stops = 0;
    EXPECT_EQ(enumerateUsn(volume.call(), matcher, [&] { return ++stops, false; }, scan), c.expected) << c.what;
    EXPECT_EQ(volume.starts.size(), 1u) << c.what;
    EXPECT_EQ(stops, 0) << c.what;
    EXPECT_EQ(scan.fileCount, 0u) << c.what;
  }
}

// A volume whose answers do not move on would be asked the same question
// until the deadline; the enumeration ends at once instead, keeping what the
// answer held.
TEST(EnumerateUsn, StartNumberThatDoesNotAdvanceCutsShort) {
  struct Case {
    const char* what;
    std::uint64_t firstNext;
    std::uint64_t secondNext;
  };
  const Case cases[] = {
      {"same start again", 0x400, 0x400},
      {"start going back", 0x400, 0x3F0},
      {"only the sequence number grows", 0x400, 0x0009000000000400ull},
      {"zero from the first answer", 0, 0},
  };
  for (const Case& c : cases) {
    ScriptedVolume volume;
    volume.answers = {{true, UsnBuffer(c.firstNext).record(0x3E0, 5, archive, L"one.exe").bytes, 0},
                      {true, UsnBuffer(c.secondNext).record(0x3E1, 5, archive, L"two.exe").bytes, 0}};
    rules::NameMatcher matcher = matcherFor({"*.exe"});
    MftScan scan;
    EXPECT_EQ(enumerateUsn(volume.call(), matcher, [] { return false; }, scan), UsnEnumStatus::cutShort) << c.what;
    const std::size_t calls = c.firstNext == 0 ? 1 : 2;
    EXPECT_EQ(volume.starts.size(), calls) << c.what;
    EXPECT_EQ(scan.fileCount, calls) << c.what;
  }

  // The sequence number in the upper bits may change while the record
  // number advances: that is progress.
  ScriptedVolume volume;
  volume.answers = {{true, UsnBuffer(0x0007000000000400ull).record(0x3E0, 5, archive, L"a").bytes, 0},
                    {true, UsnBuffer(0x0001000000000500ull).record(0x450, 5, archive, L"b").bytes, 0},
                    {false, {}, ERROR_HANDLE_EOF}};
  rules::NameMatcher matcher = matcherFor({"*"});
  MftScan scan;
  EXPECT_EQ(enumerateUsn(volume.call(), matcher, [] { return false; }, scan), UsnEnumStatus::complete);
  EXPECT_EQ(volume.starts, (std::vector<std::uint64_t>{0, 0x0007000000000400ull, 0x0001000000000500ull}));
}

// The deadline is asked before each record and after each buffer: after N
// answers of "go on" the first N records are kept, and nothing is asked of
// the volume again.
TEST(EnumerateUsn, StopBeforeARecordOrAfterABufferCutsShortWithWhatWasRead) {
  const std::vector<unsigned char> bytes = UsnBuffer(300)
                                               .record(77, 76, archive, L"x.exe")
                                               .record(78, 76, directory, L"d.exe")
                                               .record(79, 76, archive, L"z.exe")
                                               .bytes;
  struct Case {
    int goOn;
    std::uint64_t files;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {0, 0, {}}, {1, 1, {"77:r1"}}, {2, 1, {"77:r1"}}, {3, 2, {"77:r1", "79:r1"}}};
  for (const Case& c : cases) {
    ScriptedVolume volume;
    volume.answers = {{true, bytes, 0}};
    rules::NameMatcher matcher = matcherFor({"*.exe"});
    MftScan scan;
    int calls = 0;
    EXPECT_EQ(enumerateUsn(volume.call(), matcher, [&] { return ++calls > c.goOn; }, scan), UsnEnumStatus::cutShort)
        << c.goOn;
    EXPECT_EQ(calls, c.goOn + 1) << c.goOn;
    EXPECT_EQ(volume.starts.size(), 1u) << c.goOn;
    EXPECT_EQ(scan.fileCount, c.files) << c.goOn;
    EXPECT_EQ(scan.folders.count, c.goOn >= 2 ? 1u : 0u) << c.goOn;
    EXPECT_EQ(hitIds(scan.pending), c.hits) << c.goOn;
  }
}

// A folder map that cannot take the next folder keeps no more folders, but
// the enumeration reads the volume to its end and matches every file after
// it: a flood of folders cannot hide a file. The map here may use no block
// at all.
TEST(EnumerateUsn, FullFolderMapStillMatchesEveryFile) {
  for (const bool roomy : {true, false}) {
    ScriptedVolume volume;
    volume.answers = {{true,
                       UsnBuffer(0x100)
                           .record(0x10, 5, archive, L"a.exe")
                           .record(0x11, 5, directory, L"d")
                           .record(0x12, 0x11, archive, L"b.exe")
                           .bytes,
                       0},
                      {true, UsnBuffer(0x200).record(0x101, 5, archive, L"c.exe").bytes, 0},
                      {false, {}, ERROR_HANDLE_EOF}};
    rules::NameMatcher matcher = matcherFor({"*.exe"});
    MftScan scan;
    if (!roomy) scan.folders.blockLimit = 0;
    const UsnEnumStatus status = enumerateUsn(volume.call(), matcher, [] { return false; }, scan);
    EXPECT_EQ(status, UsnEnumStatus::complete) << roomy;
    EXPECT_EQ(volume.starts.size(), 3u) << roomy;
    EXPECT_EQ(scan.fileCount, 3u) << roomy;
    EXPECT_EQ(scan.folders.count, roomy ? 1u : 0u) << roomy;
    EXPECT_EQ(scan.folders.full, !roomy);
    EXPECT_EQ(hitIds(scan.pending), (std::vector<std::string>{"16:r1", "18:r1", "257:r1"})) << roomy;
  }
}

// The real call on the real volume: Wine's C: reports NTFS and opens, but
// refuses the enumeration, as a volume without a change journal would.
TEST(OpenUsnVolume, WineRefusesTheRealEnumerationAsAFailedFirstCall) {
  const UsnEnumCall call = openUsnVolume(L"C:");
  if (!call) GTEST_SKIP() << "the volume did not open: it would be walked";
  rules::NameMatcher matcher = matcherFor({"*"});
  MftScan scan;
  EXPECT_EQ(enumerateUsn(call, matcher, [] { return false; }, scan), UsnEnumStatus::failed);
  EXPECT_EQ(scan.fileCount, 0u);
  EXPECT_FALSE(openUsnVolume(L"Q:")) << "a drive that does not exist has no volume";
}

// Folders given as (number, parent) with their names.
using FolderLinks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

MftFolderMap folderMap(const FolderLinks& folders, const std::vector<std::wstring>& names) {
  MftFolderMap map;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    addMftFolder(map, folders[i].first, folders[i].second, names[i].data(), names[i].size());
  }
  sealMftFolders(map);
  return map;
}

MftFolderMap chainFolders() {
  return folderMap({{5, 5}, {10, 5}, {11, 10}, {20, 999}},  // 20's folder never returned
                   {L".", L"Users", L"p", L"orphan"});
}

TEST(MftPathOf, FollowsParentsToTheRootAndCopesWithBrokenChains) {
  const MftFolderMap folders = chainFolders();
  struct Case {
    const wchar_t* label;
    std::uint64_t frn;
    std::uint64_t parent;
    const wchar_t* name;
    const wchar_t* path;
    bool complete;
  };
  const Case cases[] = {
      {L"C:", 12, 11, L"cheat.exe", L"C:\\Users\\p\\cheat.exe", true},
      {L"D:", 12, 11, L"cheat.exe", L"D:\\Users\\p\\cheat.exe", true},
      {L"C:", 13, 5, L"top.exe", L"C:\\top.exe", true},
      {L"C:", 21, 20, L"lost.exe", L"C:\\orphan\\lost.exe", false},  // 20's folder never returned
      {L"C:", 22, 4242, L"lost.exe", L"C:\\lost.exe", false},
      {L"C:", 23, 23, L"self.exe", L"C:", false},  // a file that is its own folder
      {L"C:", 24, 11, L"", L"C:\\Users\\p\\", false},  // no name: the path is its folder's
  };
  for (const Case& c : cases) {
    bool complete = !c.complete;
    EXPECT_EQ(mftPathOf(c.label, c.frn, c.parent, c.name, folders, &complete), c.path) << c.frn;
    EXPECT_EQ(complete, c.complete) << c.frn;
  }
  // The root folder's own record need not have been returned: reaching
  // record 5, whatever its sequence number, is reaching the root.
  const MftFolderMap rootless = folderMap({{10, 0x0005000000000005ull}, {11, 10}}, {L"Users", L"p"});
  bool complete = false;
  EXPECT_EQ(mftPathOf(L"C:", 12, 11, L"cheat.exe", rootless, &complete), L"C:\\Users\\p\\cheat.exe");
  EXPECT_TRUE(complete);
}

TEST(MftPathOf, StopsAtACycle) {
  const MftFolderMap folders = folderMap({{1, 2}, {2, 1}, {4, 6}, {6, 4}}, {L"a", L"b", L"x", L"y"});
  bool complete = true;
  EXPECT_EQ(mftPathOf(L"C:", 3, 4, L"file.exe", folders, &complete), L"C:\\y\\x\\file.exe");
  EXPECT_FALSE(complete);
  EXPECT_EQ(mftPathOf(L"C:", 1, 2, L"a", folders), L"C:\\b\\a") << "a file numbered like a folder of its chain";
}

TEST(MftPathOf, StopsBeforeThePathPassesTheLongestWindowsPath) {
  // A straight chain of 10,000 five-character folders: the names nearest
  // the file that fit are kept.
  FolderLinks chain;
  std::vector<std::wstring> names;
  for (std::uint64_t i = 1; i <= 10000; ++i) {
    chain.push_back({i, i + 1});
    names.push_back(L"d" + std::to_wstring(10000 + i % 10000).substr(1));  // d0001 ... d9999, d0000
  }
  const MftFolderMap deepMap = folderMap(chain, names);
  bool complete = true;
  const std::wstring deep = mftPathOf(L"C:", 50000, 1, L"f.exe", deepMap, &complete);
  EXPECT_FALSE(complete) << "the top of the chain is left out";
  EXPECT_LE(deep.size(), mftPathCharLimit);
  EXPECT_GT(deep.size() + 6, mftPathCharLimit) << "one more name would not fit";
  EXPECT_EQ(deep.substr(deep.size() - 18), L"\\d0002\\d0001\\f.exe");

  // Two long names in a cycle: a crafted volume like this one used to give
  // a path of tens of millions of characters.
  const MftFolderMap cycle = folderMap({{1, 2}, {2, 1}}, {std::wstring(30000, L'a'), std::wstring(30000, L'b')});
  EXPECT_EQ(mftPathOf(L"C:", 7, 1, L"f", cycle), L"C:\\" + std::wstring(30000, L'a') + L"\\f");

  // A name too long for any path leaves only the label.
  EXPECT_EQ(mftPathOf(L"C:", 1, 5, std::wstring(32766, L'z'), chainFolders()), L"C:");
}

TEST(MftFolderMap, LaterFolderWithTheSameNumberReplacesItInAnyOrder) {
  MftFolderMap map;
  const auto add = [&](std::uint64_t frn, std::uint64_t parent, const std::wstring& name) {
    addMftFolder(map, frn, parent, name.data(), name.size());
  };
  add(10, 5, L"a");
  add(30, 5, L"c");
  EXPECT_TRUE(map.inOrder);
  add(30, 7, L"c1");  // right after
  add(20, 5, L"b");   // out of record-number order
  add(10, 5, L"a2");
  add(30, 10, L"c2");
  add(0x0002000000000014ull, 5, L"b-other-sequence");
  EXPECT_FALSE(map.inOrder);
  sealMftFolders(map);
  EXPECT_EQ(folderList(map), (std::vector<std::string>{"10<5:a2", "20<5:b", std::to_string(0x0002000000000014ull) +
                                                           "<5:b-other-sequence", "30<10:c2"}));
  EXPECT_EQ(mftFolderName(map, *findMftFolder(map, 0x0002000000000014ull)), L"b-other-sequence");
  EXPECT_FALSE(findMftFolder(map, 0x0003000000000014ull));
  EXPECT_FALSE(findMftFolder(map, 15));
  EXPECT_FALSE(findMftFolder(map, 31));
  EXPECT_FALSE(findMftFolder(MftFolderMap(), 10)) << "an empty map";
}

// Numbers are stored as steps and parts: the largest record and sequence
// numbers, and steps back and forth between groups, come back whole.
TEST(MftFolderMap, KeepsExtremeNumbers) {
  MftFolderMap map;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> added;
  for (std::uint64_t i = 0; i < 100; ++i) {
    const std::uint64_t frn = i % 3 == 0 ? (0xFFFFull << 48) | (0xFFFFFFFFFF00ull + i) : (i << 47) | (i * 977);
    const std::uint64_t parent = i % 2 ? 0xFFFFFFFFFFFFFFFFull : i;
    addMftFolder(map, frn, parent, L"n", 1);
    added.emplace_back(frn, parent);
  }
  sealMftFolders(map);
  ASSERT_EQ(mftFolders(map).size(), added.size());
  for (const auto& a : added) {
    const std::optional<MftFolder> folder = findMftFolder(map, a.first);
    ASSERT_TRUE(folder) << a.first;
    EXPECT_EQ(folder->parent, a.second) << a.first;
  }
}

// Names come back exactly as they went in, whether kept in one byte per
// character or two (lone surrogates too), across many blocks of folders and
// of names.
TEST(MftFolderMap, KeepsEveryNameExactlyAcrossBlocks) {
  const std::wstring kinds[] = {
      L"Program Files", L"caf\u00e9-\u00ff", L"\u8a2d\u5b9a", std::wstring(L"x") + wchar_t(0xD800),
      std::wstring(1, wchar_t(0xDFFF)), L"", std::wstring(255, L'w'), L"a\U0001F600",
  };
  MftFolderMap map;
  std::vector<std::wstring> names;
  const std::size_t count = 60000;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(kinds[i % 8] + std::to_wstring(i));
    addMftFolder(map, 100 + i, 5, names.back().data(), names.back().size());
  }
  sealMftFolders(map);
  ASSERT_EQ(map.count, count);
  EXPECT_GT(map.blocks.size(), 1u);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<MftFolder> folder = findMftFolder(map, 100 + i);
    ASSERT_TRUE(folder) << i;
    EXPECT_EQ(folder->parent, 5u);
    ASSERT_EQ(mftFolderName(map, *folder), names[i]) << i;
  }
  EXPECT_FALSE(findMftFolder(map, 99));
  EXPECT_FALSE(findMftFolder(map, 100 + count));
}

// A map of one block takes folders until the next does not fit; from then
// on it is full and takes none, however short, and keeps every one before.
TEST(MftFolderMap, FullMapKeepsTheFoldersThatCameFirst) {
  MftFolderMap map;
  map.blockLimit = 1;
  const std::wstring longName(255, L'n');
  std::uint64_t frn = 100;
  while (!map.full) {
    addMftFolder(map, frn, 5, longName.data(), longName.size());
    ++frn;
    ASSERT_LT(frn, 100000u);
  }
  const std::size_t kept = map.count;
  EXPECT_EQ(kept, frn - 101) << "all but the last";
  EXPECT_GT(kept, MftFolderMap::blockBytes / (2 * 255 + 60));
  addMftFolder(map, frn, 5, L"x", 1);
  EXPECT_EQ(map.count, kept);
  EXPECT_EQ(map.blocks.size(), 1u);

  sealMftFolders(map);
  EXPECT_TRUE(map.full);
  for (std::uint64_t i = 100; i < 100 + kept; ++i) {
    const std::optional<MftFolder> folder = findMftFolder(map, i);
    ASSERT_TRUE(folder) << i;
    EXPECT_EQ(mftFolderName(map, *folder), longName);
  }
  EXPECT_FALSE(findMftFolder(map, 100 + kept));
  EXPECT_FALSE(findMftFolder(map, frn));
}

// Folders out of record-number order (which Windows never answers) wait in
// a late map of their own, at most 65,536 of them: past that the map is
// full, and sorting the late map never copies the whole map.
TEST(MftFolderMap, OutOfOrderFoldersWaitInABoundedLateMap) {
  MftFolderMap map;
  const std::wstring name(8, L'd');
  addMftFolder(map, 1000000, 5, L"first", 5);
  std::uint64_t frn = 999999;
  while (!map.full) {
    addMftFolder(map, frn, 1000000, name.data(), name.size());
    --frn;
    ASSERT_GT(frn, 800000u);
  }
  const std::uint64_t lateKept = 999999 - frn - 1;
  EXPECT_EQ(lateKept, MftFolderMap::lateFolderLimit);
  ASSERT_TRUE(map.late);
  EXPECT_LE(map.late->blocks.size(), MftFolderMap::lateBlockLimit);
  EXPECT_EQ(map.count, 1u) << "the blocks hold what came in order";
  sealMftFolders(map);
  EXPECT_EQ(mftFolders(map).size(), lateKept + 1);
  for (std::uint64_t i = frn + 2; i < 1000000; i += 977) {
    const std::optional<MftFolder> folder = findMftFolder(map, i);
    ASSERT_TRUE(folder) << i;
    EXPECT_EQ(mftFolderName(map, *folder), name);
  }
  EXPECT_FALSE(findMftFolder(map, frn + 1)) << "the folder that did not fit";
  bool complete = false;
  EXPECT_EQ(mftPathOf(L"C:", 1, 999999, L"x.exe", map, &complete), L"C:\\first\\" + name + L"\\x.exe");
  EXPECT_TRUE(complete);
}

// The paths rebuilt from the folder map are those of a map of every entry
// by number, the straightforward way, on a volume of thousands of entries
// whose folders come before and after their files, partly out of order.
TEST(MftPathOf, SameAsAMapOfEveryEntry) {
  struct Node {
    std::wstring name;
    std::uint64_t parent;
  };
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  const auto random = [&](std::uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  std::vector<UsnBuffer> answers;
  std::map<std::uint64_t, Node> every;
  every[5] = {L".", 5};
  answers.emplace_back(0x100);
  answers.back().record(5, 5, directory, L".");
  const std::uint64_t count = 6000;
  std::vector<std::uint64_t> numbers;
  std::vector<bool> isFolder;
  for (std::uint64_t i = 0; i < count; ++i) {
    numbers.push_back((random(4) << 48) | (0x100 + i));
    isFolder.push_back(random(5) == 0);
  }
  std::vector<std::uint64_t> folders{5};
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t frn = numbers[i];
    const bool folder = isFolder[i];
    // Mostly a folder already seen; sometimes one still to come, or none.
    std::uint64_t later = i + 1 + random(50);
    while (later < count && !isFolder[later]) ++later;
    const std::uint64_t pick = random(20);
    const std::uint64_t parent = pick == 0 && later < count ? numbers[later]
                                 : pick == 1                ? 0xABCDEF
                                                            : folders[random(folders.size())];
    const std::wstring name = (folder ? L"dir" : L"file") + std::to_wstring(i) + (random(7) == 0 ? L"\\u00e9" : L"");
    if (answers.back().bytes.size() > 4000) answers.emplace_back(0x100 + i + 1);
    answers.back().record(frn, parent, folder ? directory : archive, name);
    every[frn] = {name, parent};
    if (folder) folders.push_back(frn);
  }
  // A later answer that goes back over numbers already given.
  answers.emplace_back(0x100 + 7000);
  answers.back().record(folders[3], 5, directory, L"renamed").record(folders[1], folders[2], directory, L"moved");
  every[folders[3]] = {L"renamed", 5};
  every[folders[1]] = {L"moved", folders[2]};

  ScriptedVolume volume;
  for (const UsnBuffer& b : answers) volume.answers.push_back({true, b.bytes, 0});
  volume.answers.push_back({false, {}, ERROR_HANDLE_EOF});
  rules::NameMatcher all = matcherFor({"file*"});
  all.cap = count;
  MftScan scan;
  ASSERT_EQ(enumerateUsn(volume.call(), all, [] { return false; }, scan), UsnEnumStatus::complete);
  ASSERT_GT(scan.pending.size(), 4000u);

  const auto reference = [&](std::uint64_t frn) {
    std::vector<const std::wstring*> names;
    std::set<std::uint64_t> seen;
    std::uint64_t k = frn;
    for (;;) {
      const auto it = every.find(k);
      if (it == every.end() || it->second.parent == k || !seen.insert(k).second) break;
      names.push_back(&it->second.name);
      k = it->second.parent;
    }
    std::wstring path = L"C:";
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += L"\\" + **n;
    return path;
  };
  for (const PendingMatch& p : scan.pending) {
    ASSERT_EQ(mftPathOf(L"C:", p.frn, p.parent, p.name, scan.folders), reference(p.frn)) << p.frn;
  }
}

// A scan whose folder map spells out a real path below C:\ and whose
// pending matches are the given hits on that path's file.
MftScan scanForPath(const std::wstring& path, std::uint64_t fileFrn, const std::vector<rules::RuleHit>& hits) {
  MftScan scan;
  rules::NameMatcher none = matcherFor({});
  UsnBuffer buffer(0);
  buffer.record(5, 5, directory, L".").pathRecords(path, fileFrn);
  readUsnRecords(buffer.bytes.data(), buffer.bytes.size(), none, scan);
  sealMftFolders(scan.folders);
  const std::wstring name = path.substr(path.rfind(L'\\') + 1);
  for (const rules::RuleHit& hit : hits) scan.pending.push_back({fileFrn, buffer.lastFolder, name, hit});
  return scan;
}

TEST(AppendMftMatches, ReadsAndHashesEachMatchedFileOnceOrReportsItUnavailable) {
  const std::wstring dir = test_files::makeTempDir(L"mft-matches");
  ASSERT_EQ(dir.rfind(L"C:\\", 0), 0u) << "the fixture must be on C:";
  const std::wstring file = dir + L"\\cheat.exe";
  test_files::writeFile(file, "abc");
  const rules::RuleHit first{"r1", "Rule 1", "high"};
  const rules::RuleHit second{"r2", "Rule 2", "medium"};
  MftScan scan = scanForPath(file, 9000, {first, second});
  // Enumerated, then deleted before its matches were read.
  scan.pending.push_back({9001, scan.pending[0].parent, L"gone.exe", first});
  std::vector<Finding> findings;
  int stops = 0;
  EXPECT_TRUE(appendMftMatches(L"C:", scan, findings, [&] { return ++stops, false; }));
  EXPECT_EQ(stops, 2) << "asked once per file, before it is opened";

  ASSERT_EQ(findings.size(), 3u);
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  const std::string modified = fileTimeIso(&data.ftLastWriteTime);
  for (const Finding* f : {&findings[0], &findings[1]}) {
    EXPECT_EQ(f->module, "system_files");
    EXPECT_EQ(f->detail, toUtf8(file) + " 3 bytes modified " + modified);
    EXPECT_TRUE(f->evidence.present);
    EXPECT_EQ(f->evidence.path, toUtf8(file));
    EXPECT_EQ(f->evidence.name, "cheat.exe");
    EXPECT_EQ(f->evidence.sizeBytes, 3u);
    EXPECT_EQ(f->evidence.modifiedAt, modified);
    EXPECT_EQ(f->evidence.sha256, abcSha);
  }
  EXPECT_EQ(findings[0].ruleId, "r1");
  EXPECT_EQ(findings[0].severity, "high");
  EXPECT_EQ(findings[1].ruleId, "r2");
  EXPECT_EQ(findings[1].title, "Rule 2");

  EXPECT_EQ(findings[2].detail, toUtf8(dir) + "\\gone.exe size unavailable modified unavailable");
  EXPECT_FALSE(findings[2].evidence.present);
  EXPECT_EQ(findings[2].evidence.sha256, "");
  test_files::removeTree(dir);
}

// Once the deadline has passed no further file is opened: the matches left
// keep their rule and path, and the drive's work was cut.
TEST(AppendMftMatches, StopLeavesTheRemainingFilesUnopened) {
  const std::wstring dir = test_files::makeTempDir(L"mft-stop");
  test_files::writeFile(dir + L"\\a.exe", "abc");
  test_files::writeFile(dir + L"\\b.exe", "abc");
  MftScan scan = scanForPath(dir + L"\\a.exe", 9000, {{"r1", "Rule 1", "high"}});
  const std::uint64_t folder = scan.pending[0].parent;
  scan.pending.push_back({9001, folder, L"b.exe", {"r1", "Rule 1", "high"}});
  scan.pending.push_back({9001, folder, L"b.exe", {"r2", "Rule 2", "low"}});

  std::vector<Finding> findings;
  int stops = 0;
  EXPECT_FALSE(appendMftMatches(L"C:", scan, findings, [&] { return ++stops > 1; }));
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].evidence.sha256, abcSha);
  for (const Finding* f : {&findings[1], &findings[2]}) {
    EXPECT_EQ(f->detail, toUtf8(dir) + "\\b.exe size unavailable modified unavailable");
    EXPECT_FALSE(f->evidence.present);
  }
  EXPECT_EQ(findings[2].ruleId, "r2");
  EXPECT_EQ(findings[2].severity, "low");
  test_files::removeTree(dir);
}

// A file whose chain of folders breaks gets a path without its top folders,
// which may name another file: here the partial path of a match is exactly
// the path of a real file (the chain's top folder, the drive's first-level
// folder, hangs from a folder never returned). That file is not looked up,
// dated or hashed for the match; a complete chain to the same file is. Nor
// is a record without a name, whose path is its folder's.
TEST(AppendMftMatches, BrokenChainIsNotLookedUpAtItsPartialPath) {
  const std::wstring dir = test_files::makeTempDir(L"mft-broken");
  const std::wstring file = dir + L"\\cheat.exe";
  test_files::writeFile(file, "abc");
  const rules::RuleHit hit{"r1", "Rule 1", "high"};
  struct Case {
    const char* what;
    std::uint64_t topParent;  // the folder the chain's top folder says it is in
    bool withRoot;            // the root folder's record was returned
    const wchar_t* name;      // the matched record's own name
    bool read;
  };
  const Case cases[] = {
      {"complete chain, root returned", 5, true, L"cheat.exe", true},
      {"complete chain, root not returned", 0x0005000000000005ull, false, L"cheat.exe", true},
      {"top folder's folder never returned", 0x7777, true, L"cheat.exe", false},
      {"top folder's folder never returned, no root", 0x7777, false, L"cheat.exe", false},
      {"complete chain, no name", 5, true, L"", false},
  };
  for (const Case& c : cases) {
    MftScan scan;
    rules::NameMatcher none = matcherFor({});
    UsnBuffer buffer(0);
    if (c.withRoot) buffer.record(5, 5, directory, L".");
    buffer.pathRecords(file, 9000, 100, c.topParent);
    readUsnRecords(buffer.bytes.data(), buffer.bytes.size(), none, scan);
    sealMftFolders(scan.folders);
    scan.pending.push_back({9000, buffer.lastFolder, c.name, hit});
    const std::wstring path = dir + L"\\" + c.name;

    std::vector<Finding> findings;
    EXPECT_TRUE(appendMftMatches(L"C:", scan, findings, [] { return false; })) << c.what;
    ASSERT_EQ(findings.size(), 1u) << c.what;
    const Finding& f = findings[0];
    EXPECT_EQ(f.ruleId, "r1") << c.what;
    if (c.read) {
      EXPECT_EQ(f.detail.rfind(toUtf8(file) + " 3 bytes modified ", 0), 0u) << c.what << ": " << f.detail;
      EXPECT_EQ(f.evidence.sha256, abcSha) << c.what;
      EXPECT_TRUE(f.evidence.present) << c.what;
    } else {
      // The partial path is a real file's or folder's, yet nothing of it is taken.
      EXPECT_EQ(f.detail, toUtf8(path) + " size unavailable modified unavailable") << c.what;
      EXPECT_FALSE(f.evidence.present) << c.what;
      EXPECT_EQ(f.evidence.sha256, "") << c.what;
      EXPECT_EQ(f.evidence.sizeBytes, 0u) << c.what;
      EXPECT_EQ(f.evidence.modifiedAt, "") << c.what;
    }
  }
  test_files::removeTree(dir);
}

// Removes a tree whose names only the extended-length form reaches.
void removeExtendedTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(extendedPath(path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeExtendedTree(child);
      } else {
        DeleteFileW(extendedPath(child).c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(extendedPath(path).c_str());
}

// Names Windows strips from a plain path (a trailing dot or space) and
// paths past MAX_PATH reach their file through the extended-length form.
TEST(AppendMftMatches, ReachesNamesAndDepthsThatPlainPathsCannot) {
  const std::wstring dir = test_files::makeTempDir(L"mft-long");
  std::wstring deep = dir;
  while (deep.size() < 300) {
    deep += L"\\folder-with-a-long-name-";
    deep += std::to_wstring(deep.size());
    ASSERT_TRUE(CreateDirectoryW(extendedPath(deep).c_str(), nullptr));
  }
  for (const std::wstring& name : {std::wstring(L"trail."), std::wstring(L"space ")}) {
    for (const std::wstring& folder : {dir, deep}) {
      const std::wstring file = folder + L"\\" + name;
      HANDLE h = CreateFileW(extendedPath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      DWORD written = 0;
      WriteFile(h, "abcd", 4, &written, nullptr);
      CloseHandle(h);

      const MftScan scan = scanForPath(file, 7000, {{"r1", "Rule 1", "high"}});
      std::vector<Finding> findings;
      EXPECT_TRUE(appendMftMatches(L"C:", scan, findings, [] { return false; }));
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_EQ(findings[0].detail.rfind(toUtf8(file) + " 4 bytes modified ", 0), 0u) << findings[0].detail;
      EXPECT_EQ(findings[0].evidence.path, toUtf8(file)) << "shown in the plain form";
      EXPECT_EQ(findings[0].evidence.sizeBytes, 4u);
    }
  }
  removeExtendedTree(dir);
}

const Finding* summaryOf(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.ruleId.empty() && f.severity == "clean" && f.detail.rfind("C: ", 0) == 0) return &f;
  }
  return nullptr;
}

// One drive from the volume's answers to its summary, note and findings.
struct DriveRun {
  std::vector<Finding> findings;
  SystemFilesResult result;
  int opened = 0;
};

DriveRun runDrive(const std::wstring& root, ScriptedVolume* volume, const std::vector<std::string>& patterns,
                  const StopPredicate& stop = [] { return false; }) {
  DriveRun run;
  rules::NameMatcher matcher = matcherFor(patterns);
  const UsnVolumeOpener opener = [&](const std::wstring& label) {
    EXPECT_EQ(label, L"C:");
    ++run.opened;
    return volume ? volume->call() : UsnEnumCall();
  };
  scanDrive(root, opener, matcher, run.findings, stop, stop, run.result);
  return run;
}

// C:\...\mft-drive-N\tools\cheat.exe ("abc") and notes.txt beside it.
struct DriveFixture {
  std::wstring dir = test_files::makeTempDir(L"mft-drive");
  std::wstring cheat = dir + L"\\tools\\cheat.exe";
  DriveFixture() {
    CreateDirectoryW((dir + L"\\tools").c_str(), nullptr);
    test_files::writeFile(cheat, "abc");
    test_files::writeFile(dir + L"\\tools\\notes.txt", "n");
  }
  ~DriveFixture() { test_files::removeTree(dir); }

  // The volume in two answers: the file's folders and a few others first,
  // then the file and a file whose folder never came.
  std::vector<unsigned char> firstAnswer() const {
    UsnBuffer buffer(0x2000);
    buffer.record(5, 5, directory, L".").pathRecords(cheat, 0x1F00);
    return buffer.record(0x1F01, buffer.lastFolder, archive, L"notes.txt").bytes;
  }
  std::vector<unsigned char> secondAnswer() const {
    return UsnBuffer(0x3000).record(0x2001, 0x5555, archive, L"other-cheat.exe").bytes;
  }
};

TEST(ScanDrive, CompleteEnumerationReportsMatchesAndSummary) {
  DriveFixture fixture;
  ScriptedVolume volume;
  volume.answers = {{true, fixture.firstAnswer(), 0}, {true, fixture.secondAnswer(), 0}, {false, {}, ERROR_HANDLE_EOF}};
  const DriveRun run = runDrive(L"C:\\", &volume, {"*cheat.exe"});

  ASSERT_EQ(run.findings.size(), 3u);
  EXPECT_EQ(run.findings[0].evidence.path, toUtf8(fixture.cheat));
  EXPECT_EQ(run.findings[0].evidence.sha256, abcSha);
  EXPECT_EQ(run.findings[1].detail, "C:\\other-cheat.exe size unavailable modified unavailable")
      << "a folder never returned gives a shorter path; nothing is found there";
  EXPECT_EQ(run.findings[2].detail, "C: 3 entries via mft complete");
  EXPECT_TRUE(run.result.notes.empty());
  EXPECT_EQ(volume.starts, (std::vector<std::uint64_t>{0, 0x2000, 0x3000}));
}

// The number of records in one enumeration answer.
int recordsIn(const std::vector<unsigned char>& bytes) {
  int count = 0;
  for (std::size_t at = 8; at + 4 <= bytes.size(); ++count) {
    const std::uint32_t length = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24);
    if (length == 0) break;
    at += length;
  }
  return count;
}

TEST(ScanDrive, EnumerationThatEndsEarlyIsCutShortWithItsNote) {
  DriveFixture fixture;
  // The stop is asked before each record and after each answer, then before
  // each matched file.
  const int records = recordsIn(fixture.firstAnswer());
  struct Case {
    const char* what;
    std::vector<ScriptedVolume::Answer> answers;
    int stopAfter;  // stop answers true from this call on
    bool matchRead;
  };
  const std::vector<unsigned char> second = fixture.secondAnswer();
  const std::vector<Case> cases = {
      {"deadline after the first answer", {{true, fixture.firstAnswer(), 0}}, records + 1, false},
      {"failure after some records", {{true, fixture.firstAnswer(), 0}, {false, {}, ERROR_INVALID_PARAMETER}}, 99,
       true},
      {"start number that does not advance",
       {{true, fixture.firstAnswer(), 0}, {true, UsnBuffer(0x2000).record(0x2001, 5, archive, L"x").bytes, 0}}, 99,
       true},
      {"deadline while matches are read", {{true, fixture.firstAnswer(), 0}, {false, {}, ERROR_HANDLE_EOF}},
       records + 2, false},
  };
  for (const Case& c : cases) {
    ScriptedVolume volume;
    volume.answers = c.answers;
    int calls = 0;
    const DriveRun run = runDrive(L"C:\\", &volume, {"cheat.exe"}, [&] { return ++calls >= c.stopAfter; });
    ASSERT_EQ(run.findings.size(), 2u) << c.what;
    EXPECT_EQ(run.findings[0].ruleId, "r1") << c.what << ": the rule match is kept";
    EXPECT_EQ(run.findings[0].evidence.path, c.matchRead ? toUtf8(fixture.cheat) : "") << c.what;
    if (!c.matchRead) {
      EXPECT_EQ(run.findings[0].detail, toUtf8(fixture.cheat) + " size unavailable modified unavailable") << c.what;
    }
    const Finding* summary = summaryOf(run.findings);
    ASSERT_NE(summary, nullptr) << c.what;
    EXPECT_EQ(summary->detail.substr(summary->detail.find(" entries")), " entries via mft cut short") << c.what;
    EXPECT_EQ(run.result.notes, (std::vector<std::string>{"system files C:"})) << c.what;
    EXPECT_LE(volume.starts.size(), c.answers.size()) << c.what << ": never asked again";
  }
}

TEST(ScanDrive, EmptyCompleteVolumeSaysItReturnedNoEntries) {
  ScriptedVolume volume;
  volume.answers = {{false, {}, ERROR_HANDLE_EOF}};
  const DriveRun run = runDrive(L"C:\\", &volume, {"*"});
  ASSERT_EQ(run.findings.size(), 2u);
  EXPECT_EQ(run.findings[0].detail, "C: 0 entries via mft complete");
  EXPECT_EQ(run.findings[1].error, "C: returned no entries (access denied or unreadable)");
  EXPECT_TRUE(run.result.notes.empty());
}

// A volume that cannot be enumerated is walked from the drive's root (here
// a fixture folder standing for it), whether the volume did not open, its
// first call failed, or Wine refused the real call.
TEST(ScanDrive, WalksWhenTheVolumeCannotBeEnumerated) {
  DriveFixture fixture;
  const std::wstring root = fixture.dir + L"\\";
  ScriptedVolume refusing;
  refusing.answers = {{false, {}, ERROR_INVALID_FUNCTION}};
  std::vector<DriveRun> runs;
  runs.push_back(runDrive(root, nullptr, {"cheat.exe"}));
  runs.push_back(runDrive(root, &refusing, {"cheat.exe"}));
  {
    DriveRun real;
    rules::NameMatcher matcher = matcherFor({"cheat.exe"});
    scanDrive(root, openUsnVolume, matcher, real.findings, [] { return false; }, [] { return false; }, real.result);
    runs.push_back(std::move(real));
  }
  for (const DriveRun& run : runs) {
    ASSERT_EQ(run.findings.size(), 2u);
    EXPECT_EQ(run.findings[0].evidence.path, toUtf8(fixture.cheat));
    EXPECT_EQ(run.findings[0].evidence.sha256, abcSha);
    EXPECT_EQ(run.findings[1].detail, "C: 2 entries via walk complete");
    EXPECT_TRUE(run.result.notes.empty());
  }
}

// The drive's walk asks before every entry of every listing (besides each
// folder and each hash): here 2 folders, 3 + 4 entries ("." and ".."
// included) and one hash. After N answers of "go on" the walk ends at the
// next ask, cut short with its note, and is never asked again.
TEST(ScanDrive, WalkAsksBeforeEveryEntry) {
  DriveFixture fixture;
  const std::wstring root = fixture.dir + L"\\";
  int total = 0;
  const DriveRun whole = runDrive(root, nullptr, {"cheat.exe"}, [&] { return ++total, false; });
  ASSERT_EQ(total, 10);
  EXPECT_EQ(whole.findings.back().detail, "C: 2 entries via walk complete");
  for (int goOn = 0; goOn < total; ++goOn) {
    int calls = 0;
    const DriveRun run = runDrive(root, nullptr, {"cheat.exe"}, [&] { return ++calls > goOn; });
    EXPECT_EQ(calls, goOn + 1) << goOn;
    ASSERT_FALSE(run.findings.empty()) << goOn;
    const std::string& summary = run.findings.back().detail;
    EXPECT_EQ(summary.substr(summary.find(" entries")), " entries via walk cut short") << goOn;
    EXPECT_EQ(run.result.notes, (std::vector<std::string>{"system files C:"})) << goOn;
  }
}

// A match is in the phase's list from the moment its record is read: a
// stop predicate that fails at any later ask (the records after it, the
// answers after it, the reading of the matched files) leaves it there, as
// an exception ending the phase would.
TEST(ScanDrive, AMatchStaysWhenTheStopFailsAtAnyLaterAsk) {
  DriveFixture fixture;
  const auto answers = [&] {
    return std::vector<ScriptedVolume::Answer>{
        {true, fixture.firstAnswer(), 0}, {true, fixture.secondAnswer(), 0}, {false, {}, ERROR_HANDLE_EOF}};
  };
  int total = 0;
  {
    ScriptedVolume volume;
    volume.answers = answers();
    runDrive(L"C:\\", &volume, {"cheat.exe"}, [&] { return ++total, false; });
  }
  // The match (cheat.exe) is the first answer's second-to-last record.
  const int matchAsk = recordsIn(fixture.firstAnswer()) - 1;
  for (const StopFailure& failure : stopFailures()) {
    for (int failAt = matchAsk + 1; failAt <= total; ++failAt) {
      ScriptedVolume volume;
      volume.answers = answers();
      rules::NameMatcher matcher = matcherFor({"cheat.exe"});
      std::vector<Finding> findings;
      SystemFilesResult result;
      int calls = 0;
      const StopPredicate failing = failingAt(failAt, failure, calls);
      EXPECT_ANY_THROW(scanDrive(L"C:\\", [&](const std::wstring&) { return volume.call(); }, matcher, findings,
                                 failing, failing, result))
          << failure.name << " " << failAt;
      ASSERT_EQ(findings.size(), 1u) << failure.name << " " << failAt;
      EXPECT_EQ(findings[0].ruleId, "r1");
      EXPECT_EQ(findings[0].module, "system_files");
      // Its folders came before it: its path is whole, read or not.
      EXPECT_EQ(findings[0].detail.rfind(toUtf8(fixture.cheat) + " ", 0), 0u) << findings[0].detail;
    }
  }
}

// An enumeration answer of `count` folders numbered from `first` on, each
// with a name of 255 two-byte characters, in the folder `parent`.
std::vector<unsigned char> folderFlood(std::uint64_t first, std::size_t count, std::uint64_t parent) {
  UsnBuffer buffer(first + count);
  std::wstring name(255, L'\u00e9');
  for (std::size_t i = 0; i < count; ++i) {
    const std::wstring number = std::to_wstring(first + i);
    name.replace(name.size() - number.size(), number.size(), number);
    buffer.record(first + i, parent, directory, name);
  }
  return buffer.bytes;
}

// Far more folders than the map may hold, with the longest names (more
// than twice its 64 MiB): the map keeps the folders that came first and
// says so, and the enumeration goes on to its end, matching every file. A
// file below a folder that came first gets its path and hash; one below a
// folder that was not kept keeps the partial path, unread.
TEST(ScanDrive, FolderFloodFillsTheMapAndEveryFileIsStillMatched) {
  DriveFixture fixture;
  const std::size_t perAnswer = 100;  // 57,600 bytes of records
  const std::size_t answers = 2700;   // 270,000 folders
  const std::uint64_t firstFlood = 0x10000;
  const std::uint64_t lastFlood = firstFlood + perAnswer * answers - 1;
  std::size_t calls = 0;
  const UsnEnumCall call = [&](const UsnEnumInput& input, unsigned char* buffer, std::uint32_t, std::uint32_t& returned,
                               std::uint32_t& error) {
    std::vector<unsigned char> bytes;
    if (calls == 0) {
      bytes = fixture.firstAnswer();
      bytes[0] = 0;  // next start: the flood's first folder
      bytes[1] = 0;
      bytes[2] = 1;
    } else if (calls <= answers) {
      bytes = folderFlood(input.startFileReferenceNumber, perAnswer, 5);
    } else if (calls == answers + 1) {
      bytes = UsnBuffer(lastFlood + 10).record(lastFlood + 1, lastFlood, archive, L"late-cheat.exe").bytes;
    } else {
      error = ERROR_HANDLE_EOF;
      return false;
    }
    ++calls;
    std::copy(bytes.begin(), bytes.end(), buffer);
    returned = static_cast<std::uint32_t>(bytes.size());
    return true;
  };
  rules::NameMatcher matcher = matcherFor({"*cheat.exe"});
  std::vector<Finding> findings;
  SystemFilesResult result;
  scanDrive(L"C:\\", [&](const std::wstring&) { return call; }, matcher, findings, [] { return false; },
            [] { return false; }, result);
  EXPECT_EQ(calls, answers + 2) << "read to its end";
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].evidence.path, toUtf8(fixture.cheat));
  EXPECT_EQ(findings[0].evidence.sha256, abcSha);
  EXPECT_EQ(findings[1].detail, "C:\\late-cheat.exe size unavailable modified unavailable");
  EXPECT_FALSE(findings[1].evidence.present);
  EXPECT_EQ(findings[2].detail, "C: 3 entries via mft complete");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"system files C: folders capped"}));
}

// Each fixed drive has its share of the phase's time: a first drive of
// countless entries stops at its share, cut short with its note, and the
// next drive is still read to its end. The clock moves one tick each time
// it is read.
TEST(ScanSystemDrives, AFloodedDriveStopsAtItsShareAndTheNextStillRuns) {
  ScriptedVolume flooded;
  for (std::uint64_t i = 0; i < 50; ++i) {
    UsnBuffer buffer(0x1000 * (i + 1) + 0x1000);
    for (std::uint64_t k = 0; k < 100; ++k) buffer.record(0x1000 * (i + 1) + k, 5, archive, L"decoy.txt");
    flooded.answers.push_back({true, buffer.bytes, 0});
  }
  ScriptedVolume second;
  second.answers = {{true, UsnBuffer(0x30).record(0x20, 5, archive, L"cheat.exe").bytes, 0},
                    {false, {}, ERROR_HANDLE_EOF}};
  int opened = 0;
  const UsnVolumeOpener opener = [&](const std::wstring&) { return ++opened == 1 ? flooded.call() : second.call(); };
  SteadyTime clock{};
  const auto tick = [&] { return clock += std::chrono::milliseconds(1); };
  rules::NameMatcher matcher = matcherFor({"cheat.exe"});
  std::vector<Finding> findings;
  SystemFilesResult result;
  // 1,000 ticks for two drives: the first may use 500 of them.
  scanSystemDrives({L"C:\\", L"C:\\"}, matcher, findings, [] { return false; }, SteadyTime::max(), result,
                   SteadyTime{} + std::chrono::milliseconds(1000), opener, tick);
  ASSERT_EQ(findings.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(findings[0].detail, m, std::regex("C: ([0-9]+) entries via mft cut short")))
      << findings[0].detail;
  EXPECT_GT(std::stoul(m[1]), 400u);
  EXPECT_LT(std::stoul(m[1]), 500u);
  EXPECT_LT(flooded.starts.size(), flooded.answers.size()) << "the flood was not read to its end";
  EXPECT_EQ(findings[1].ruleId, "r1");
  EXPECT_EQ(findings[1].detail, "C:\\cheat.exe size unavailable modified unavailable");
  EXPECT_EQ(findings[2].detail, "C: 1 entries via mft complete");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"system files C:"}));
}

}  // namespace

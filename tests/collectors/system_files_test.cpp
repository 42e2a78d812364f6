#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "collectors/guarded_bytes.h"
#include "collectors/phases.h"
#include "collectors/system_files.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "support/temp_files.h"

namespace {

constexpr std::uint32_t directory = FILE_ATTRIBUTE_DIRECTORY;
constexpr std::uint32_t archive = FILE_ATTRIBUTE_ARCHIVE;

rules::NameMatcher matcherFor(const std::vector<std::string>& patterns, std::uint64_t cap = rules::ruleHitCap) {
  rules::RuleSet ruleSet;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    ruleSet.rules.push_back(rules::Rule{"r" + std::to_string(i + 1), "filename_term", i == 0 ? "high" : "medium",
                                        "Rule " + std::to_string(i + 1), patterns[i]});
  }
  return rules::NameMatcher(ruleSet, "filename_term", cap, rules::MatchMode::glob);
}

// One FSCTL_ENUM_USN_DATA output buffer: the next start number, then
// USN_RECORD_V2 records aligned to 8 bytes as Windows writes them.
struct UsnBuffer {
  std::vector<unsigned char> bytes;

  explicit UsnBuffer(std::uint64_t nextStart) : bytes(8, 0) { put(0, nextStart, 8); }

  void put(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
  }

  UsnBuffer& record(std::uint64_t frn, std::uint64_t parent, std::uint32_t attributes, const std::wstring& name) {
    const std::size_t length = (60 + name.size() * 2 + 7) & ~std::size_t{7};
    return raw(frn, parent, attributes, name, static_cast<std::uint32_t>(length), 60);
  }

  // A record with a chosen length and name offset that takes `occupied`
  // bytes of the buffer (its length when 0); name characters that would lie
  // beyond those bytes are not written.
  UsnBuffer& raw(std::uint64_t frn, std::uint64_t parent, std::uint32_t attributes, const std::wstring& name,
                 std::uint32_t recordLength, std::uint16_t nameOffset, std::size_t occupied = 0) {
    const std::size_t at = bytes.size();
    if (occupied == 0) occupied = recordLength;
    bytes.resize(at + std::max<std::size_t>(occupied, 60), 0);
    put(at, recordLength, 4);
    put(at + 4, 2, 2);  // major version; not consulted
    put(at + 8, frn, 8);
    put(at + 16, parent, 8);
    put(at + 52, attributes, 4);
    put(at + 56, name.size() * 2, 2);
    put(at + 58, nameOffset, 2);
    for (std::size_t i = 0; i < name.size() && nameOffset + 2 * i + 2 <= occupied; ++i) {
      put(at + nameOffset + 2 * i, name[i], 2);
    }
    return *this;
  }
};

std::vector<std::string> hitIds(const std::vector<PendingMatch>& pending) {
  std::vector<std::string> ids;
  for (const PendingMatch& p : pending) ids.push_back(std::to_string(p.frn) + ":" + p.hit.ruleId);
  return ids;
}

TEST(ReadUsnRecords, StoresEveryNodeAndCountsAndMatchesFilesOnly) {
  rules::NameMatcher matcher = matcherFor({"*.exe", "cheat*"});
  UsnBuffer buffer(0x1234);
  buffer.record(5, 5, directory, L".")
      .record(40, 5, directory, L"Games")
      .record(41, 40, archive, L"cheat.exe")              // both rules
      .record(42, 40, archive, L"notes.txt")              // neither
      .record(43, 40, directory, L"cheats.exe")           // a folder is never matched
      .record(44, 40, FILE_ATTRIBUTE_REPARSE_POINT, L"link.exe")  // a file with a reparse point is
      .record(42, 5, archive, L"\u00e4.exe");             // replaces the earlier node 42

  MftNodeMap nodes;
  std::vector<PendingMatch> pending;
  std::uint64_t files = 0;
  readUsnRecords(buffer.bytes.data(), buffer.bytes.size(), nodes, matcher, pending, files);

  EXPECT_EQ(files, 4u);
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[40].name, L"Games");
  EXPECT_EQ(nodes[40].parent, 5u);
  EXPECT_EQ(nodes[42].name, L"\u00e4.exe");
  EXPECT_EQ(nodes[42].parent, 5u);
  EXPECT_EQ(nodes[43].name, L"cheats.exe");
  EXPECT_EQ(hitIds(pending), (std::vector<std::string>{"41:r1", "41:r2", "44:r1", "42:r1"}));
  EXPECT_EQ(pending[1].hit.title, "Rule 2");
  EXPECT_EQ(pending[1].hit.severity, "medium");
}

TEST(ReadUsnRecords, EndsBufferAtBadLengthOrCutFixedPart) {
  struct Case {
    const char* what;
    UsnBuffer buffer;
    std::size_t returned;  // 0: the whole buffer
    std::uint64_t files;
    std::size_t nodes;
  };
  const auto base = [] { return UsnBuffer(0).record(1, 5, archive, L"a.txt"); };
  std::vector<Case> cases;
  cases.push_back({"zero length ends the buffer",
                   base().raw(2, 5, archive, L"b.txt", 0, 60, 72).record(3, 5, archive, L"c"), 0, 1, 1});
  cases.push_back({"length past the returned bytes", base().raw(2, 5, archive, L"b.txt", 4096, 60, 72), 0, 1, 1});
  {
    UsnBuffer b = base().record(2, 5, archive, L"b.txt");
    const std::size_t cut = b.bytes.size() - 20;  // second record's fixed part incomplete
    cases.push_back({"fixed part cut by the returned size", b, cut, 1, 1});
  }
  {
    // A length that fits, but the fixed fields would lie past the end.
    UsnBuffer b = base().raw(2, 5, archive, L"", 16, 60);
    cases.push_back({"short record whose fixed part passes the returned bytes", b, b.bytes.size() - 44, 1, 1});
  }
  cases.push_back({"name outside its record is skipped, the next one read",
                   base().raw(2, 5, archive, L"outside", 64, 60).record(3, 5, archive, L"c"), 0, 2, 2});
  cases.push_back({"name ending exactly at the record's end is read",
                   base().raw(2, 5, archive, L"bc", 64, 60).record(3, 5, archive, L"c"), 0, 3, 3});
  cases.push_back({"name offset far beyond the record is skipped",
                   base().raw(2, 5, archive, L"x", 64, 0xFFFF).record(3, 5, archive, L"c"), 0, 2, 2});
  cases.push_back({"last record's name reaching past the returned bytes",
                   base().raw(2, 5, archive, L"long-name.exe", 72, 60, 72), 0, 1, 1});
  cases.push_back({"nothing after the start number", UsnBuffer(0), 0, 0, 0});
  {
    UsnBuffer b = base().record(2, 5, archive, L"b.txt");
    cases.push_back({"a record exactly at the end is read", b, b.bytes.size(), 2, 2});
    cases.push_back({"one byte short of the second record", b, b.bytes.size() - 1, 1, 1});
  }

  for (const Case& c : cases) {
    rules::NameMatcher matcher = matcherFor({"*"});
    MftNodeMap nodes;
    std::vector<PendingMatch> pending;
    std::uint64_t files = 0;
    const std::size_t returned = c.returned ? c.returned : c.buffer.bytes.size();
    // Only the returned bytes are readable: a read beyond them faults.
    const GuardedBytes guarded(std::string(c.buffer.bytes.begin(), c.buffer.bytes.begin() + returned));
    readUsnRecords(guarded.data(), guarded.size(), nodes, matcher, pending, files);
    EXPECT_EQ(files, c.files) << c.what;
    EXPECT_EQ(nodes.size(), c.nodes) << c.what;
    EXPECT_EQ(pending.size(), c.files) << c.what;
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
    MftNodeMap nodes;
    std::vector<PendingMatch> pending;
    std::uint64_t files = 0;
    readUsnRecords(guarded.data(), guarded.size(), nodes, matcher, pending, files);
    const auto whole = static_cast<std::uint64_t>(
        std::count_if(recordEnds.begin(), recordEnds.end(), [&](std::size_t end) { return end <= returned; }));
    EXPECT_EQ(files, whole) << returned;
    EXPECT_EQ(pending.size(), whole) << returned;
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

TEST(EnumerateUsn, FollowsStartNumbersAndEndsOnEofOrLaterFailure) {
  const std::vector<unsigned char> first =
      UsnBuffer(700).record(5, 5, directory, L".").record(9, 5, archive, L"a").bytes;
  const std::vector<unsigned char> second = UsnBuffer(900).record(10, 5, archive, L"b").bytes;
  struct Case {
    const char* what;
    std::uint32_t finalError;
  };
  for (const Case& c : {Case{"end of file", ERROR_HANDLE_EOF}, Case{"a later failure", ERROR_INVALID_FUNCTION}}) {
    ScriptedVolume volume;
    volume.answers = {{true, first, 0}, {true, second, 0}, {false, {}, c.finalError}};
    rules::NameMatcher matcher = matcherFor({"*"});
    MftNodeMap nodes;
    std::vector<PendingMatch> pending;
    std::uint64_t files = 0;
    int stops = 0;
    const UsnEnumStatus status = enumerateUsn(volume.call(), matcher, [&] { return ++stops, false; }, nodes,
                                              pending, files);
    EXPECT_EQ(status, UsnEnumStatus::complete) << c.what;
    EXPECT_EQ(volume.starts, (std::vector<std::uint64_t>{0, 700, 900})) << c.what;
    EXPECT_EQ(stops, 2) << c.what << ": once per buffer";
    EXPECT_EQ(files, 2u) << c.what;
    EXPECT_EQ(nodes.size(), 3u) << c.what;
    EXPECT_EQ(pending.size(), 2u) << c.what;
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
    MftNodeMap nodes;
    std::vector<PendingMatch> pending;
    std::uint64_t files = 0;
    int stops = 0;
    EXPECT_EQ(enumerateUsn(volume.call(), matcher, [&] { return ++stops, false; }, nodes, pending, files),
              c.expected)
        << c.what;
    EXPECT_EQ(volume.starts.size(), 1u) << c.what;
    EXPECT_EQ(stops, 0) << c.what;
    EXPECT_EQ(files, 0u) << c.what;
  }
}

TEST(EnumerateUsn, StopAfterABufferCutsShortWithWhatWasRead) {
  ScriptedVolume volume;
  volume.answers = {{true, UsnBuffer(300).record(77, 76, archive, L"x.exe").bytes, 0}};
  rules::NameMatcher matcher = matcherFor({"*.exe"});
  MftNodeMap nodes;
  std::vector<PendingMatch> pending;
  std::uint64_t files = 0;
  EXPECT_EQ(enumerateUsn(volume.call(), matcher, [] { return true; }, nodes, pending, files),
            UsnEnumStatus::cutShort);
  EXPECT_EQ(volume.starts.size(), 1u);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(hitIds(pending), (std::vector<std::string>{"77:r1"}));
}

TEST(MftPathOf, FollowsParentsToTheRootAndCopesWithBrokenChains) {
  MftNodeMap nodes;
  nodes[5] = {L".", 5};
  nodes[10] = {L"Users", 5};
  nodes[11] = {L"p", 10};
  nodes[12] = {L"cheat.exe", 11};
  nodes[20] = {L"orphan", 999};  // parent never returned
  nodes[21] = {L"lost.exe", 20};

  EXPECT_EQ(mftPathOf(L"C:", 12, nodes), L"C:\\Users\\p\\cheat.exe");
  EXPECT_EQ(mftPathOf(L"D:", 11, nodes), L"D:\\Users\\p");
  EXPECT_EQ(mftPathOf(L"C:", 21, nodes), L"C:\\orphan\\lost.exe");
  EXPECT_EQ(mftPathOf(L"C:", 5, nodes), L"C:");
  EXPECT_EQ(mftPathOf(L"C:", 4242, nodes), L"C:");
}

std::size_t separators(const std::wstring& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), L'\\'));
}

TEST(MftPathOf, StopsAfterTheStepLimitOnLongChainsAndCycles) {
  MftNodeMap chain;
  for (std::uint64_t i = 1; i <= 5000; ++i) chain[i] = {L"n" + std::to_wstring(i), i + 1};
  const std::wstring longPath = mftPathOf(L"C:", 1, chain);
  EXPECT_EQ(separators(longPath), mftParentStepLimit);
  EXPECT_EQ(longPath.rfind(L"C:\\n4096\\n4095\\", 0), 0u) << "keeps the names nearest the file";
  EXPECT_EQ(longPath.substr(longPath.size() - 6), L"\\n2\\n1");

  MftNodeMap cycle;
  cycle[1] = {L"a", 2};
  cycle[2] = {L"b", 1};
  const std::wstring cyclic = mftPathOf(L"C:", 1, cycle);
  EXPECT_EQ(separators(cyclic), mftParentStepLimit);
  EXPECT_EQ(cyclic.rfind(L"C:\\b\\a\\b\\a", 0), 0u);
  EXPECT_EQ(cyclic.substr(cyclic.size() - 4), L"\\b\\a");
}

// A node map whose chain spells out a real path below C:\.
MftNodeMap nodesForPath(const std::wstring& path, std::uint64_t fileFrn) {
  MftNodeMap nodes;
  nodes[5] = {L".", 5};
  std::vector<std::wstring> parts;
  std::size_t start = 3;  // after "C:\"
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L'\\', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::uint64_t parent = 5;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::uint64_t frn = i + 1 == parts.size() ? fileFrn : 100 + i;
    nodes[frn] = {parts[i], parent};
    parent = frn;
  }
  return nodes;
}

TEST(AppendMftMatches, ReadsEachMatchedFileFromDiskOrReportsItUnavailable) {
  const std::wstring dir = test_files::makeTempDir(L"mft-matches");
  ASSERT_EQ(dir.rfind(L"C:\\", 0), 0u) << "the fixture must be on C:";
  const std::wstring file = dir + L"\\cheat.exe";
  test_files::writeFile(file, "abc");
  MftNodeMap nodes = nodesForPath(file, 9000);
  nodes[9001] = {L"gone.exe", nodes[9000].parent};  // enumerated, then deleted

  const rules::RuleHit first{"r1", "Rule 1", "high"};
  const rules::RuleHit second{"r2", "Rule 2", "medium"};
  std::vector<Finding> findings;
  appendMftMatches(L"C:", nodes, {{9000, first}, {9001, first}, {9000, second}}, findings);

  ASSERT_EQ(findings.size(), 3u);
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  const std::string modified = fileTimeIso(&data.ftLastWriteTime);
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const Finding* f : {&findings[0], &findings[2]}) {
    EXPECT_EQ(f->module, "system_files");
    EXPECT_EQ(f->detail, toUtf8(file) + " 3 bytes modified " + modified);
    EXPECT_TRUE(f->evidence.present);
    EXPECT_EQ(f->evidence.path, toUtf8(file));
    EXPECT_EQ(f->evidence.name, "cheat.exe");
    EXPECT_EQ(f->evidence.sizeBytes, 3u);
    EXPECT_EQ(f->evidence.modifiedAt, modified);
    EXPECT_EQ(f->evidence.sha256, sha);
  }
  EXPECT_EQ(findings[0].ruleId, "r1");
  EXPECT_EQ(findings[0].severity, "high");
  EXPECT_EQ(findings[2].ruleId, "r2");
  EXPECT_EQ(findings[2].title, "Rule 2");

  EXPECT_EQ(findings[1].detail, toUtf8(dir) + "\\gone.exe size unavailable modified unavailable");
  EXPECT_FALSE(findings[1].evidence.present);
  EXPECT_EQ(findings[1].evidence.sha256, "");

  test_files::removeTree(dir);
}

TEST(MatchedFileDetail, NamesWhatIsMissingAndCutsOnCharacterBoundary) {
  EXPECT_EQ(matchedFileDetail("C:\\a.exe", "12", "2020-01-02T03:04:05.678Z"),
            "C:\\a.exe 12 bytes modified 2020-01-02T03:04:05.678Z");
  EXPECT_EQ(matchedFileDetail("C:\\a.exe", "", ""), "C:\\a.exe size unavailable modified unavailable");
  EXPECT_EQ(matchedFileDetail("C:\\a.exe", "0", ""), "C:\\a.exe 0 bytes modified unavailable");

  std::string longPath = "C:\\";
  while (longPath.size() < 5000) longPath += "\xC3\xA4";  // two-byte letters from an odd offset
  const std::string cut = matchedFileDetail(longPath, "1", "t");
  EXPECT_EQ(cut.size(), 4095u);
  EXPECT_EQ(cut, longPath.substr(0, 4095));
}

// A fixture tree:  root\one.dvk  root\plain.txt  root\sub\two.dvk
// root\sub\deeper\three.DVK  root\empty\   (four files, three matches)
std::wstring makeTree(const wchar_t* prefix) {
  const std::wstring root = test_files::makeTempDir(prefix);
  CreateDirectoryW((root + L"\\sub").c_str(), nullptr);
  CreateDirectoryW((root + L"\\sub\\deeper").c_str(), nullptr);
  CreateDirectoryW((root + L"\\empty").c_str(), nullptr);
  test_files::writeFile(root + L"\\one.dvk", "1");
  test_files::writeFile(root + L"\\plain.txt", "plain");
  test_files::writeFile(root + L"\\sub\\two.dvk", "22");
  test_files::writeFile(root + L"\\sub\\deeper\\three.DVK", "333");
  return root;
}

const Finding* findingWithPath(const std::vector<Finding>& findings, const std::string& path,
                               const std::string& ruleId) {
  for (const Finding& f : findings) {
    if (f.evidence.path == path && f.ruleId == ruleId) return &f;
  }
  return nullptr;
}

TEST(WalkDirectory, CountsEveryFileAndReportsEachMatchWithEvidence) {
  const std::wstring root = makeTree(L"walk-tree");
  for (const std::wstring& start : {root, root + L"\\"}) {
    rules::NameMatcher matcher = matcherFor({"*.dvk", "t*"});
    std::vector<Finding> findings;
    std::uint64_t files = 0;
    int stops = 0;
    EXPECT_TRUE(walkDirectory(start, matcher, findings, files, [&] { return ++stops, false; }));
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(stops, 4) << "once per folder";
    ASSERT_EQ(findings.size(), 5u);  // two.dvk and three.DVK hit both rules

    const std::string two = toUtf8(root + L"\\sub\\two.dvk");
    const Finding* byFirst = findingWithPath(findings, two, "r1");
    const Finding* bySecond = findingWithPath(findings, two, "r2");
    ASSERT_NE(byFirst, nullptr);
    ASSERT_NE(bySecond, nullptr);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW((root + L"\\sub\\two.dvk").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(byFirst->detail, two + " 2 bytes modified " + fileTimeIso(&data.ftLastWriteTime));
    EXPECT_EQ(bySecond->detail, byFirst->detail);
    for (const Finding* f : {byFirst, bySecond}) {
      EXPECT_EQ(f->module, "system_files");
      EXPECT_TRUE(f->evidence.present);
      EXPECT_EQ(f->evidence.name, "two.dvk");
      EXPECT_EQ(f->evidence.sizeBytes, 2u);
      EXPECT_EQ(f->evidence.sha256, sha256File(root + L"\\sub\\two.dvk").hex);
      EXPECT_FALSE(f->evidence.createdAt.empty());
    }
    EXPECT_EQ(byFirst->severity, "high");
    EXPECT_EQ(bySecond->severity, "medium");
    EXPECT_NE(findingWithPath(findings, toUtf8(root + L"\\sub\\deeper\\three.DVK"), "r1"), nullptr);
    EXPECT_NE(findingWithPath(findings, toUtf8(root + L"\\one.dvk"), "r1"), nullptr);
  }
  test_files::removeTree(root);
}

TEST(WalkDirectory, StopPredicateEndsTheWalkBeforeTheNextFolder) {
  const std::wstring root = makeTree(L"walk-stop");
  rules::NameMatcher matcher = matcherFor({"*.dvk"});
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  int calls = 0;
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [&] { return ++calls > 1; }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(files, 2u) << "only the root folder was listed";
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence.name, "one.dvk");

  files = 0;
  findings.clear();
  EXPECT_FALSE(walkDirectory(root, matcher, findings, files, [] { return true; }));
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(findings.empty());
  test_files::removeTree(root);
}

TEST(WalkDirectory, MissingRootAndCappedRuleAreNoErrors) {
  const std::wstring root = makeTree(L"walk-cap");
  rules::NameMatcher matcher = matcherFor({"*.dvk"}, 2);
  std::vector<Finding> findings;
  std::uint64_t files = 0;
  EXPECT_TRUE(walkDirectory(root, matcher, findings, files, [] { return false; }));
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(findings.size(), 2u);
  EXPECT_TRUE(matcher.capped);

  files = 0;
  findings.clear();
  EXPECT_TRUE(walkDirectory(root + L"\\not-there", matcher, findings, files, [] { return false; }));
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(findings.empty());
  test_files::removeTree(root);
}

// Wine shows the profile folders it links to the host's home as reparse
// points. Entering them would walk a whole other tree: the profile's count
// must equal the sum over its ordinary parts.
TEST(WalkDirectory, NeverEntersReparsePoints) {
  wchar_t profile[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0u);
  const std::wstring root = profile;
  std::vector<std::wstring> plainFolders;
  std::uint64_t plainFiles = 0;
  bool sawReparsePoint = false;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((root + L"\\*").c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      sawReparsePoint = true;
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      plainFolders.push_back(root + L"\\" + name);
    } else {
      ++plainFiles;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  if (!sawReparsePoint) GTEST_SKIP() << "no reparse point in the profile folder";

  rules::NameMatcher none = matcherFor({});
  std::vector<Finding> findings;
  std::uint64_t expected = plainFiles;
  for (const std::wstring& folder : plainFolders) {
    ASSERT_TRUE(walkDirectory(folder, none, findings, expected, [] { return false; }));
  }
  // Bounded, so that a walk that does enter the links fails quickly.
  int folders = 0;
  std::uint64_t walked = 0;
  EXPECT_TRUE(walkDirectory(root, none, findings, walked, [&] { return ++folders > 5000; }));
  EXPECT_EQ(walked, expected);
}

TEST(AppendDriveSummary, WritesCountMethodAndOutcome) {
  struct Case {
    std::uint64_t files;
    const char* method;
    bool cutShort;
    const char* summary;
    bool noEntries;
  };
  const Case cases[] = {
      {1234, "mft", false, "C: 1234 entries via mft complete", false},
      {17, "walk", true, "C: 17 entries via walk cut short", false},
      {0, "walk", true, "C: 0 entries via walk cut short", false},
      {0, "mft", false, "C: 0 entries via mft complete", true},
  };
  for (const Case& c : cases) {
    std::vector<Finding> findings;
    SystemFilesResult result;
    appendDriveSummary("C:", c.files, c.method, c.cutShort, findings, result);
    ASSERT_EQ(findings.size(), c.noEntries ? 2u : 1u) << c.summary;
    EXPECT_EQ(findings[0].detail, c.summary);
    EXPECT_EQ(findings[0].severity, "clean");
    EXPECT_EQ(findings[0].module, "system_files");
    if (c.noEntries) {
      EXPECT_EQ(findings[1].severity, "review");
      EXPECT_EQ(findings[1].error, "C: returned no entries (access denied or unreadable)");
    }
    EXPECT_EQ(result.notes, c.cutShort ? std::vector<std::string>{"system files C:"} : std::vector<std::string>{})
        << c.summary;
  }
}

TEST(DriveRootsOf, SplitsAtNulsUpToLengthOrEmptyString) {
  const wchar_t list[] = L"C:\\\0D:\\\0E:\\\0\0Z:\\\0";
  EXPECT_EQ(driveRootsOf(list, 12), (std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_EQ(driveRootsOf(list, 17), (std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_EQ(driveRootsOf(list, 8), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  EXPECT_EQ(driveRootsOf(list, 6), (std::vector<std::wstring>{L"C:\\", L"D:"}));
  EXPECT_TRUE(driveRootsOf(list, 0).empty());
  EXPECT_EQ(logicalDriveRoots().at(0), L"C:\\");
}

const Finding* summaryOf(const std::vector<Finding>& findings, const std::string& label) {
  for (const Finding& f : findings) {
    if (f.ruleId.empty() && f.severity == "clean" && f.detail.rfind(label + " ", 0) == 0) return &f;
  }
  return nullptr;
}

// Wine's C: says it is NTFS and the volume opens, but the enumeration call
// is refused: the drive is walked instead, as without administrator rights.
TEST(CollectSystemFiles, WalksTheDriveWhenTheVolumeCannotBeEnumerated) {
  const std::wstring dir = test_files::makeTempDir(L"system-files");
  const std::wstring unique = L"dravik-sysfile-" + std::to_wstring(GetCurrentProcessId()) + L".dvk";
  test_files::writeFile(dir + L"\\" + unique, "abc");

  rules::NameMatcher matcher = matcherFor({toUtf8(unique)});
  std::vector<Finding> findings;
  SystemFilesResult result;
  collectSystemFiles(matcher, findings, [] { return false; }, result);

  const Finding* summary = summaryOf(findings, "C:");
  ASSERT_NE(summary, nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(summary->detail, m, std::regex("C: ([0-9]+) entries via walk complete")))
      << summary->detail;
  EXPECT_GT(std::stoull(m[1]), 100u);
  const Finding* hit = findingWithPath(findings, toUtf8(dir + L"\\" + unique), "r1");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->module, "system_files");
  EXPECT_EQ(hit->evidence.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const Finding& f : findings) EXPECT_NE(f.severity, "review") << f.detail;
  EXPECT_TRUE(result.notes.empty());
  EXPECT_FALSE(result.matchesCapped);
  test_files::removeTree(dir);
}

TEST(CollectSystemFiles, DeadlineAlreadyPassedGivesNothingButTheCappedFlag) {
  rules::NameMatcher matcher = matcherFor({"*"});
  matcher.capped = true;  // left over from nothing here, but it must be copied
  std::vector<Finding> findings;
  SystemFilesResult result;
  int calls = 0;
  collectSystemFiles(matcher, findings, [&] { return ++calls, true; }, result);
  EXPECT_TRUE(findings.empty());
  EXPECT_TRUE(result.notes.empty());
  EXPECT_TRUE(result.matchesCapped);
  EXPECT_EQ(calls, 1);
}

TEST(CollectSystemFiles, DeadlineDuringTheWalkCutsTheDriveShort) {
  rules::NameMatcher matcher = matcherFor({"*.dvk"});
  std::vector<Finding> findings;
  SystemFilesResult result;
  int calls = 0;
  // The first call is before the drive, the next ones before each folder.
  collectSystemFiles(matcher, findings, [&] { return ++calls > 3; }, result);
  const Finding* summary = summaryOf(findings, "C:");
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(std::regex_match(summary->detail, std::regex("C: [0-9]+ entries via walk cut short"))) << summary->detail;
  EXPECT_EQ(result.notes, (std::vector<std::string>{"system files C:"}));
  for (const Finding& f : findings) EXPECT_NE(f.severity, "review") << f.detail;
}

TEST(ScanSystemDrives, SpentWalkBudgetCutsEveryWalkedDriveAtItsFirstFolder) {
  rules::NameMatcher matcher = matcherFor({"*"});
  std::vector<Finding> findings;
  SystemFilesResult result;
  // Q: does not exist, so it is not a fixed drive and is passed over.
  scanSystemDrives({L"Q:\\", L"C:\\", L"C:\\"}, matcher, findings, [] { return false; },
                   std::chrono::steady_clock::now(), result);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].detail, "C: 0 entries via walk cut short");
  EXPECT_EQ(findings[1].detail, "C: 0 entries via walk cut short");
  EXPECT_EQ(result.notes, (std::vector<std::string>{"system files C:", "system files C:"}));
  EXPECT_FALSE(result.matchesCapped);
}

}  // namespace

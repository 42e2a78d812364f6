// The memory budget's entry sizes are the program's: each kind of finding is
// built by the phases' own builders from the longest inputs a player can
// give (texts at their limits, in three-byte UTF-8 characters), and what it
// keeps, weighed as the heap lays it out, must stay within what
// memory_budget.h counts for it. The same for what a phase holds while it
// runs: the hash memo, WMI rows, window titles, a parsed JSON document, the
// folder map.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collectors/execution_history.h"
#include "collectors/finding_builders.h"
#include "collectors/folder_listing.h"
#include "collectors/heap_ledger.h"
#include "collectors/java_processes.h"
#include "collectors/minecraft_files.h"
#include "collectors/processes.h"
#include "collectors/recent_files.h"
#include "collectors/recycle_bin.h"
#include "collectors/system_files.h"
#include "collectors/usb_history.h"
#include "foundation/json.h"
#include "foundation/memory_budget.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"
#include "rules/rule_application.h"

namespace {

// `n` UTF-16 characters that take three bytes each in UTF-8.
std::wstring wideText(std::size_t n) { return std::wstring(n, L'\u20AC'); }
std::string longText(std::size_t n) { return toUtf8(wideText(n)); }

// The longest a file name in a listing, a process's executable name or a
// Recent entry can be (MAX_PATH less its terminator), and a path.
constexpr std::size_t nameChars = 259;
constexpr std::size_t pathChars = 32767;
const std::string timeText = "2020-01-02T03:04:05.678Z";

FILETIME someTime() {
  FILETIME t;
  t.dwHighDateTime = 0x01d5c119;
  t.dwLowDateTime = 0x4b2b74e0;
  return t;
}

// A rule with the longest id and title the budget assumes.
rules::Rule longRule(const std::string& type, const std::string& pattern, char id = 'i') {
  return rules::Rule{std::string(budget::ruleIdBytes, id), type, "medium", std::string(budget::ruleTitleBytes, 't'),
                     pattern};
}
rules::RuleHit longHit() {
  return rules::RuleHit{std::string(budget::ruleIdBytes, 'i'), std::string(budget::ruleTitleBytes, 't'), "medium"};
}

ListedEntry longEntry() {
  ListedEntry entry;
  entry.name = wideText(nameChars);
  entry.size = UINT64_MAX;
  entry.lastWrite = someTime();
  entry.creation = someTime();
  return entry;
}

Finding longProcess() {
  // processFinding's own texts for a process run from the deepest path.
  const std::string exe = longText(nameChars);
  return makeFinding("processes", processDetail(exe, longText(pathChars), timeText), exe);
}

// What each finding `build` puts in an empty list keeps, its slot in the
// list included.
std::uint64_t keptPerFinding(const std::function<void(std::vector<Finding>&)>& build) {
  std::vector<Finding> list;
  heap_ledger::startCounting();
  build(list);
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return 0;
  return static_cast<std::uint64_t>(heap_ledger::counted()) / list.size();
}

// What running `work` held at its most.
std::uint64_t peakOf(const std::function<void()>& work) {
  heap_ledger::startCounting();
  work();
  return static_cast<std::uint64_t>(heap_ledger::countedPeak());
}

TEST(MemoryBudget, EveryKindOfFindingKeepsNoMoreThanTheBudgetCountsForIt) {
  struct Kind {
    const char* name;
    std::uint64_t budgeted;
    std::function<void(std::vector<Finding>&)> build;
  };
  const Kind kinds[] = {
      {"process", budget::processFindingBytes, [](std::vector<Finding>& l) { l.push_back(longProcess()); }},
      {"Recent entry", budget::recentFindingBytes,
       [](std::vector<Finding>& l) { l.push_back(recentFileFinding(wideText(recentFolderMaxChars), longEntry())); }},
      {"process rule match", budget::processRuleFindingBytes,
       [](std::vector<Finding>& l) {
         rules::RuleSet set;
         set.rules = {longRule("process_name", "*")};
         l = rules::applyNameRules(set, {longProcess()});
       }},
      {"Recent rule match", budget::recentRuleFindingBytes,
       [](std::vector<Finding>& l) {
         rules::RuleSet set;
         set.rules = {longRule("filename_term", "*")};
         const auto digest = [](const std::wstring&, const rules::StopCheck&) {
           return FileHash{std::string(64, 'f'), ""};
         };
         l = rules::applyNameRules(set, {recentFileFinding(wideText(recentFolderMaxChars), longEntry())}, digest);
       }},
      {"version, mod or resource pack", budget::minecraftEntryFindingBytes,
       [](std::vector<Finding>& l) {
         const ListedEntry e = longEntry();
         l.push_back(makeFinding("minecraft_files",
                                 fileDetailText("resourcepack", toUtf8(e.name), UINT64_MAX, someTime(), someTime()),
                                 ""));
       }},
      {"launcher profile", budget::profileFindingBytes,
       [](std::vector<Finding>& l) {
         const std::string doc = R"({"profiles":{"p":{"name":")" + longText(3000) + R"("}}})";
         launcherProfiles(doc, launcherProfilesCap, StopPredicate(), [&l](std::string detail) {
           l.push_back(makeFinding("minecraft_files", std::move(detail), ""));
         });
       }},
      {"mod hash match", budget::hashMatchFindingBytes,
       [](std::vector<Finding>& l) {
         const HashRule rule{std::string(64, 'f'), std::string(budget::ruleIdBytes, 'i'),
                             std::string(budget::ruleTitleBytes, 't'), "medium"};
         l.push_back(hashMatchFinding(rule, rule.sha256, L"C:\\" + wideText(pathChars - 3), wideText(nameChars),
                                      UINT64_MAX, someTime(), someTime()));
       }},
      {"Java process", budget::javaProcessFindingBytes,
       [](std::vector<Finding>& l) {
         JavaProcess p;
         p.name = longText(nameChars);
         p.imagePath = longText(pathChars);
         p.args = {"--version", longText(pathChars / 2), "-cp", longText(pathChars / 2)};
         p.version = p.args[1];
         p.signals = {"java_process", "image_path", "arguments", "window_title"};
         p.launcher = "sklauncher";
         p.via = "main_class";
         l.push_back(javaProcessFinding(p, timeText));
       }},
      {"jvm_arg match", budget::jvmArgFindingBytes,
       [](std::vector<Finding>& l) {
         const JvmArgMatch m{std::string(budget::ruleIdBytes, 'i'), std::string(budget::ruleTitleBytes, 't'), "medium",
                             longText(pathChars), "network share path"};
         l.push_back(jvmArgFinding(m, 4294967295u, timeText));
       }},
      {"execution history match", budget::executionHitFindingBytes,
       [](std::vector<Finding>& l) {
         rules::RuleSet set;
         set.rules = {longRule("exe_name", "*")};
         ExecutionMatches matches = executionMatchers(set);
         matchExecutionEntry(matches,
                             ExecutionEntry{"userassist", longText(pathChars), longText(255), timeText, "4294967295", true},
                             l);
       }},
      {"recycle bin match", budget::recycleHitFindingBytes,
       [](std::vector<Finding>& l) {
         rules::RuleSet set;
         set.rules = {longRule("filename_term", "*")};
         rules::NameMatcher matcher(set, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
         // A version 2 $I record of the longest path, as the phase reads it.
         std::string bytes;
         const auto le = [&bytes](std::uint64_t v, int width) {
           for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
         };
         const std::wstring path = L"C:\\" + wideText(pathChars - 3);
         le(2, 8), le(UINT64_MAX >> 11, 8), le(0x01d5c1194b2b74e0ull, 8), le(path.size() + 1, 4);
         for (const wchar_t c : path + L'\0') le(static_cast<std::uint16_t>(c), 2);
         const auto record = parseRecycleRecord(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
         ASSERT_TRUE(record.has_value());
         appendRecycleHits(matcher, *record, l);
       }},
      {"temporary or system file match", budget::fileHitFindingBytes,
       [](std::vector<Finding>& l) {
         // As the walk and the enumeration make it; the file is not there,
         // so its evidence gets the digest a file that was read has.
         const std::wstring path = L"C:\\" + wideText(pathChars - 3);
         l.push_back(makeSystemFileFinding(matchedFileDetail(toUtf8(path), std::to_string(UINT64_MAX), timeText),
                                           longHit()));
         l.back().module = "temp_files";
         Evidence evidence;
         fillMatchedFileRecord(evidence, path, wideText(255), UINT64_MAX, someTime(), someTime());
         evidence.skipped.clear();
         evidence.sha256.assign(64, 'f');
         l.back().evidence = evidence;
       }},
      {"USB device", budget::usbDeviceFindingBytes,
       [](std::vector<Finding>& l) {
         // Key names of 255 characters, a DeviceDesc of as many.
         const UsbDevice device{"usb", longText(255), longText(255), longText(255), "", ""};
         l.push_back(makeFinding("usb_history", usbDeviceDetail(device), ""));
       }},
      {"summary or error", budget::otherFindingBytes,
       [](std::vector<Finding>& l) { l.push_back(makeErrorFinding("system_files", longText(pathChars))); }},
  };
  for (const Kind& kind : kinds) {
    const std::uint64_t kept = keptPerFinding(kind.build);
    EXPECT_LE(kept, kind.budgeted) << kind.name;
    // A budget far above what is kept would hide a bound that grew.
    EXPECT_GE(kept, kind.budgeted * 9 / 10) << kind.name;
  }
}

TEST(MemoryBudget, PendingMatchesOfAVolumeStayWithinTheirBudget) {
  // Just past a doubling of their list's room: the most room per match.
  std::vector<PendingMatch> pending;
  heap_ledger::startCounting();
  for (std::size_t i = 0; i < 33; ++i) pending.push_back(PendingMatch{i, 5, wideText(255), longHit(), i});
  EXPECT_LE(static_cast<std::uint64_t>(heap_ledger::counted()) / pending.size(), budget::pendingMatchBytes);
}

TEST(MemoryBudget, WhatAPhaseHoldsWhileItRunsStaysWithinItsAllowance) {
  // The hash memo full: every file known by identity, half and half, every
  // file by path (the larger entry, and the common case of jars with one link).
  for (const int byPathOfTwo : {0, 1, 2}) {
    SCOPED_TRACE(byPathOfTwo);
    const std::uint64_t memo = peakOf([byPathOfTwo] {
      FileHashMemo full;
      for (std::size_t i = 0; full.known.size() + full.byPath.size() < fileHashMemoCapacity; ++i) {
        Sha256Digest key{};
        for (std::size_t b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(i >> (8 * b));
        FileIdentity id;
        id.volumeSerial = i;
        id.fileId[0] = 1;
        if (static_cast<int>(i % 2) < byPathOfTwo) {
          rememberHash(full, key, FileStamp{i, i}, key);
        } else {
          rememberHash(full, id, FileStamp{i, i}, key);
        }
      }
      EXPECT_TRUE(full.known.size() + full.byPath.size() == fileHashMemoCapacity);
    });
    EXPECT_LE(memo, budget::hashMemoFiles * budget::hashMemoFileBytes);
  }

  // WMI rows of the longest command lines and paths, every one flagged: the
  // cap and as many again are kept.
  const std::uint64_t rows = peakOf([] {
    WmiQueryResult result;
    for (std::uint32_t pid = 1; pid <= 3 * wmiRowCap; ++pid) {
      storeWmiRow(result, pid, WmiProcess{wideText(nameChars), wideText(pathChars), wideText(pathChars)},
                  [](const std::wstring&) { return true; });
    }
    EXPECT_EQ(result.processes.size(), budget::wmiRowsKept);
  });
  EXPECT_LE(rows, budget::wmiRowsKept * budget::wmiRowBytes);

  // A game title for every process that can be kept, and more.
  const std::uint64_t titles = peakOf([] {
    WindowTitleScan scan;
    for (std::uint32_t pid = 1; pid <= windowTitlePidCap + 10; ++pid) {
      recordWindowTitle(scan, pid, longText(windowTitleChars));
    }
    EXPECT_TRUE(scan.capped);
  });
  EXPECT_LE(titles, budget::windowTitles * budget::windowTitleBytes +
                        (budget::windowTitlePids - budget::windowTitles) * budget::untitledWindowBytes);

  // One Java process of the longest command line, split, masked and matched.
  const std::uint64_t javaWork = peakOf([] {
    rules::RuleSet set;
    set.rules = {longRule("jvm_arg", "-")};
    JvmArgMatcher matcher = jvmArgMatcherOf(set, rules::ruleHitCap);
    JavaProcess process;
    process.pid = 1;
    process.args = splitCommandLine(L"java " + std::wstring(pathChars - 5, L'\u20AC'));
    redactJavaArgs(process.args);
    std::vector<Finding> found;
    bool stopped = false;
    reportJavaProcess(process, true, StopPredicate(), matcher, {}, finalPathHere, found, stopped);
  });
  EXPECT_LE(javaWork, budget::javaProcessWorkBytes);
}

// A JSON document of as many values as `limit` allows, in the shapes that
// cost the most while parsed: many objects of a few members whose keys just
// miss the short-string room, arrays of small numbers, one object of them all.
std::vector<std::string> costlyDocuments(std::uint64_t limit) {
  std::vector<std::string> documents;
  const std::string key = "\"" + std::string(16, 'k') + "\":";
  for (const std::size_t members : {1u, 5u, 17u, 65u}) {
    std::string text = R"({"profiles":[)";
    for (std::uint64_t values = 2; values + members + 1 <= limit; values += members + 1) {
      text += values == 2 ? "{" : ",{";
      for (std::size_t i = 0; i < members; ++i) text += (i ? "," : "") + key + "0";
      text += "}";
    }
    documents.push_back(text + "]}");
  }
  std::string numbers = "[0";
  for (std::uint64_t values = 2; values < limit; ++values) numbers += ",0";
  documents.push_back(numbers + "]");
  std::string members = "{" + key + "0";
  for (std::uint64_t values = 2; values < limit; ++values) members += "," + key + "0";
  documents.push_back(members + "}");
  return documents;
}

TEST(MemoryBudget, AParsedDocumentTakesNoMoreThanTheBudgetCountsPerValue) {
  // The profiles files' limit and the reader's own, which bounds the rules
  // document read before any phase.
  for (const std::uint64_t limit : {launcherProfileValuesCap, json::maxValues}) {
    for (const std::string& text : costlyDocuments(limit)) {
      ASSERT_LE(text.size(), launcherProfilesReadLimit);
      bool tooMany = true;
      const std::uint64_t peak = peakOf([&] { EXPECT_TRUE(json::parse(text, tooMany, limit).has_value()); });
      EXPECT_FALSE(tooMany);
      EXPECT_LE(peak, limit * budget::jsonValueBytes) << text.substr(0, 40) << " limit " << limit;
    }
  }
}

TEST(MemoryBudget, AFullFolderMapStaysWithinItsAllowance) {
  // The smallest folders fill the map with the most records and marks; then
  // folders out of order fill its late map, which sealing sorts.
  const std::uint64_t peak = peakOf([] {
    MftFolderMap map;
    const wchar_t name = L'a';
    std::uint64_t frn = 100;
    const auto lastBlockNearlyFull = [&map] {
      return map.blocks.size() == map.blockLimit && map.blockEnds.back() + 4096 > MftFolderMap::blockBytes;
    };
    while (!lastBlockNearlyFull()) addMftFolder(map, frn++, 99, &name, 1);
    for (std::uint64_t late = frn - 1; !map.full; --late) addMftFolder(map, late, 99, &name, 1);
    sealMftFolders(map);
    ASSERT_TRUE(map.late != nullptr);
    EXPECT_EQ(map.late->count, MftFolderMap::lateFolderLimit);
  });
  EXPECT_LE(peak, budget::folderMapBytes + budget::folderMapExtraBytes);
  EXPECT_GE(peak, budget::folderMapBytes);
}

}  // namespace

// The two ways the system-files phase lists a drive, each beside the least
// any lister must do over the same input:
//  - the volume enumeration over synthetic FSCTL_ENUM_USN_DATA answers (a
//    drive of 1.5 million entries with Windows-like names and folders),
//    against a bare walk of the same records that feeds the same names to the
//    same matcher;
//  - the folder walk over a 200,000-file tree in the prefix (built once, in
//    C:\dravik-bench, and reused), against a bare FindFirstFileExW walk;
//  - the folder walk over a chain of 2,000 nested folders, against the same
//    walk over 2,000 folders side by side.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "benches.h"
#include "side_by_side.h"
#include "collectors/system_files.h"
#include "rules/name_matching.h"
#include "rules/rule_set.h"

namespace {

using bench::Random;

const char* const words[] = {
    "windows", "system",  "shell",   "update",  "config",   "service", "network", "display", "audio",  "driver",
    "runtime", "common",  "control", "manager", "storage",  "search",  "print",   "media",   "input",  "cloud",
    "client",  "server",  "profile", "account", "security", "crypto",  "policy",  "report",  "backup", "sync",
    "game",    "launcher", "texture", "shader", "sound",    "music",   "photo",   "video",   "font",   "cache"};
const char* const fileKinds[] = {".dll", ".exe", ".mui", ".js", ".json", ".png", ".jpg", ".txt", ".xml",
                                 ".dat", ".log", ".tmp", ".cab", ".cat", ".manifest", ".pf", ".lnk", ".ini"};

std::string word(Random& r) { return words[r.below(sizeof words / sizeof *words)]; }

std::string hexOf(std::uint64_t value, int digits) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 15];
  return out;
}

// A folder name as Windows drives have them: short words, component-store
// names of sixty-odd characters, package names.
std::wstring folderName(Random& r) {
  std::string name;
  switch (r.below(10)) {
    case 0:
      name = "amd64_microsoft-windows-" + word(r) + "-" + word(r) + "_31bf3856ad364e35_10.0.19041." +
             std::to_string(r.below(4000)) + "_none_" + hexOf(r.next(), 16);
      break;
    case 1:
      name = "Microsoft." + word(r) + word(r) + "_8wekyb3d8bbwe";
      break;
    case 2:
      name = word(r) + "-" + std::to_string(r.below(100)) + "." + std::to_string(r.below(10));
      break;
    default:
      name = word(r);
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      if (r.below(3) == 0) name += word(r);
  }
  return std::wstring(name.begin(), name.end());
}

// A file name; a few are not ASCII, and one in 40,000 is a planted cheat.
std::wstring fileName(Random& r) {
  const std::size_t pick = r.below(40000);
  if (pick == 0) return L"vape-lite-" + std::to_wstring(r.below(100)) + L".exe";
  if (pick < 600) return L"\u00dcbersicht-" + std::to_wstring(r.below(1000)) + L".pdf";
  if (pick < 900) return L"\u8a2d\u5b9a" + std::to_wstring(r.below(1000)) + L".txt";
  std::string name;
  switch (r.below(6)) {
    case 0:
      name = "IMG_2023" + std::to_string(1000 + r.below(9000)) + "_" + std::to_string(100000 + r.below(900000));
      break;
    case 1:
      name = hexOf(r.next(), 16);
      break;
    default:
      name = word(r) + (r.below(2) ? word(r) : "") + (r.below(3) == 0 ? std::to_string(r.below(100)) : "");
  }
  name += fileKinds[r.below(sizeof fileKinds / sizeof *fileKinds)];
  return std::wstring(name.begin(), name.end());
}

// One hundred rules of the kinds a rule set holds: exact names, prefixes,
// suffixes, wildcards inside and around words.
rules::RuleSet benchRules() {
  const char* const names[] = {"vape", "wurst", "impact", "aristois", "meteor", "liquidbounce", "sigma", "rise",
                               "novoline", "astolfo", "tenacity", "entropy", "inertia", "salhack", "future",
                               "rusherhack", "konas", "phobos", "gamesense", "kami", "lambda", "forgehax",
                               "wolfram", "huzuni", "jigsaw"};
  rules::RuleSet ruleSet;
  int id = 0;
  auto add = [&](const std::string& pattern) {
    ++id;
    ruleSet.rules.push_back(rules::Rule{"b" + std::to_string(id), "filename_term", "high", "Bench " + std::to_string(id),
                                        pattern});
  };
  for (const char* n : names) {
    add(std::string(n) + ".exe");
    add(std::string(n) + "*.jar");
    add("*" + std::string(n) + "*client*");
    add(std::string(n) + "-*.exe");
  }
  return ruleSet;
}

// ---- volume enumeration ----

struct SyntheticVolume {
  std::vector<std::vector<unsigned char>> answers;
  std::size_t entries = 0;
  std::size_t files = 0;
};

void putLe(unsigned char* at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Entries in record-number order, one in five a folder (Windows drives
// hold many: the component store alone has tens of thousands); each entry's
// folder is one made before it, most often a recent one, as files gather in
// the folders they were created with.
SyntheticVolume makeVolume(std::size_t entryCount) {
  Random r{0x9E3779B97F4A7C15ull};
  SyntheticVolume volume;
  std::vector<std::uint64_t> folders{5};
  std::vector<unsigned char> answer(8, 0);
  std::uint64_t segment = 16;
  auto finishAnswer = [&] {
    putLe(answer.data(), segment, 8);
    volume.answers.push_back(answer);
    answer.assign(8, 0);
  };
  for (std::size_t i = 0; i < entryCount; ++i) {
    segment += 1 + (r.below(8) == 0 ? r.below(4) : 0);  // some record numbers are free
    const std::uint64_t frn = (static_cast<std::uint64_t>(1 + r.below(30)) << 48) | segment;
    const bool folder = r.below(5) == 0;
    const std::uint64_t parent = folders[folders.size() - 1 - r.below(std::min<std::size_t>(folders.size(), 64))];
    const std::wstring name = folder ? folderName(r) : fileName(r);
    const std::size_t length = (60 + name.size() * 2 + 7) & ~std::size_t{7};
    if (answer.size() + length > usnEnumBufferSize) finishAnswer();
    const std::size_t at = answer.size();
    answer.resize(at + length, 0);
    unsigned char* record = answer.data() + at;
    putLe(record, length, 4);
    putLe(record + 4, 2, 2);
    putLe(record + 8, frn, 8);
    putLe(record + 16, parent, 8);
    putLe(record + 24, 0x100000 + i * 96, 8);
    putLe(record + 32, 0x01D9A1B2C3D4E5F6ull, 8);
    putLe(record + 40, 0x80000102, 4);
    putLe(record + 52, folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE, 4);
    putLe(record + 56, name.size() * 2, 2);
    putLe(record + 58, 60, 2);
    for (std::size_t c = 0; c < name.size(); ++c) putLe(record + 60 + 2 * c, name[c], 2);
    if (folder) folders.push_back(frn);
    ++volume.entries;
    if (!folder) ++volume.files;
  }
  finishAnswer();
  return volume;
}

// Plays the answers back through the same copy into the caller's buffer
// that the volume's driver makes.
UsnEnumCall playBack(const SyntheticVolume& volume) {
  auto index = std::make_shared<std::size_t>(0);
  return [&volume, index](const UsnEnumInput&, unsigned char* buffer, std::uint32_t size, std::uint32_t& returned,
                          std::uint32_t& error) {
    if (*index == volume.answers.size()) {
      error = ERROR_HANDLE_EOF;
      return false;
    }
    const std::vector<unsigned char>& answer = volume.answers[(*index)++];
    std::memcpy(buffer, answer.data(), std::min<std::size_t>(answer.size(), size));
    returned = static_cast<std::uint32_t>(answer.size());
    return true;
  };
}

// The least an enumeration does: take each answer, walk its records and
// match the name of every file (converted as the enumeration converts it).
std::uint64_t bareParse(const SyntheticVolume& volume, rules::NameMatcher& matcher) {
  const UsnEnumCall call = playBack(volume);
  std::vector<unsigned char> buffer(usnEnumBufferSize);
  std::vector<rules::RuleHit> hits;
  std::string utf8;
  std::wstring wide;
  std::uint64_t files = 0;
  std::uint64_t matched = 0;
  UsnEnumInput input;
  for (;;) {
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (!call(input, buffer.data(), usnEnumBufferSize, returned, error)) break;
    for (std::size_t offset = 8; offset + 60 <= returned;) {
      const unsigned char* record = buffer.data() + offset;
      std::uint32_t length;
      std::memcpy(&length, record, 4);
      if (length == 0 || length > returned - offset) break;
      std::uint32_t attributes;
      std::uint16_t nameLength;
      std::uint16_t nameOffset;
      std::memcpy(&attributes, record + 52, 4);
      std::memcpy(&nameLength, record + 56, 2);
      std::memcpy(&nameOffset, record + 58, 2);
      offset += length;
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      usnNameToUtf8(record + nameOffset, nameLength / 2, utf8, wide);
      hits.clear();
      matcher.match(utf8, hits);
      matched += hits.size();
      ++files;
    }
    std::memcpy(&input.startFileReferenceNumber, buffer.data(), 8);
  }
  bench::keep(files + matched);
  return matched;
}

// First use of new memory: `bytes` in blocks the size of the folder map's,
// one write a page. What the map's pages cost on this machine whoever fills
// them; the bare walk touches no new memory at all.
double freshPagesSeconds(std::uint64_t bytes, int repeats) {
  return bench::bestSeconds(repeats, [bytes] {
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, MftFolderMap::blockBytes));
      blocks.emplace_back(new unsigned char[MftFolderMap::blockBytes]);
      for (std::size_t i = 0; i < size; i += 4096) blocks.back()[i] = 1;
      left -= size;
    }
    bench::keep(blocks.empty() ? 0 : blocks.front()[0]);
  });
}

void volumeEnumeration(std::vector<bench::Row>& rows) {
  const SyntheticVolume volume = makeVolume(1500000);
  const rules::RuleSet hundredRules = benchRules();
  const rules::RuleSet noRules;
  rules::RuleSet twentyRules = hundredRules;
  twentyRules.rules.resize(20);
  struct Variant {
    const char* name;
    const char* baselineName;
    const rules::RuleSet* rules;
  };
  const Variant variants[] = {
      {"volume enumeration, 1.5M entries", "bare record walk + same match", &hundredRules},
      // Matching five times cheaper: what is left beyond it weighs more.
      {"  the same with 20 rules", "bare record walk + same match", &twentyRules},
      {"  the same without rules", "bare record walk", &noRules},
  };
  for (const Variant& v : variants) {
    const auto freshMatcher = [&] {
      return rules::NameMatcher(*v.rules, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
    };
    std::uint64_t bareHits = 0;
    std::uint64_t projectHits = 0;
    const auto [baseline, project] = bench::bestSecondsInTurns(
        v.rules->rules.empty() ? 21 : 11,
        [&] {
          rules::NameMatcher matcher = freshMatcher();
          bareHits = bareParse(volume, matcher);
        },
        [&] {
          rules::NameMatcher matcher = freshMatcher();
          MftScan scan;
          enumerateUsn(playBack(volume), matcher, [] { return false; }, scan);
          projectHits = scan.pending.size();
          bench::keep(scan.fileCount);
        });

    // Allocations, and the bytes the enumeration still holds once it has
    // read the whole volume (the map of folders and the pending matches).
    rules::NameMatcher matcher = freshMatcher();
    const std::uint64_t heldBefore = bench::allocatedBytesHeld();
    std::uint64_t heldAfter = 0;
    MftScan scan;
    const double allocations = bench::allocationsPer(static_cast<double>(volume.entries), [&] {
      enumerateUsn(playBack(volume), matcher, [] { return false; }, scan);
      heldAfter = bench::allocatedBytesHeld();
    });

    const std::uint64_t held = heldAfter - heldBefore;
    const double fresh = freshPagesSeconds(held, v.rules->rules.empty() ? 21 : 11);

    bench::Row row;
    row.name = v.name;
    row.baselineName = v.baselineName;
    row.projectSeconds = project;
    row.baselineSeconds = baseline;
    row.allocationsPerItem = allocations;
    row.bytesPerEntry = static_cast<double>(heldAfter - heldBefore) / static_cast<double>(volume.entries);
    char note[400];
    std::snprintf(note, sizeof note,
                  "%zu entries (%zu files, %zu folders kept) in %zu answers; hits %llu / %llu; %.0f ns per entry, "
                  "%.1f bytes per folder\n|   first use of the map's %llu pages alone: %.1f ms (%.1f us a page); "
                  "the enumeration less that: %.2fx its baseline",
                  volume.entries, volume.files, scan.folders.count, volume.answers.size(),
                  static_cast<unsigned long long>(projectHits), static_cast<unsigned long long>(bareHits),
                  project * 1e9 / static_cast<double>(volume.entries),
                  static_cast<double>(held) / static_cast<double>(scan.folders.count),
                  static_cast<unsigned long long>((held + 4095) / 4096), fresh * 1e3,
                  fresh * 1e6 / static_cast<double>((held + 4095) / 4096), (project - fresh) / baseline);
    row.note = note;
    rows.push_back(row);
  }
}

// ---- folder walk ----

const wchar_t* const benchTreeRoot = L"C:\\dravik-bench\\walk-200k";
constexpr std::size_t treeTop = 8;
constexpr std::size_t treeMiddle = 25;
constexpr std::size_t treeLeaf = 25;
constexpr std::size_t treeFilesPerLeaf = 40;  // 8 x 25 x 25 x 40 = 200,000 files

bool createEmptyFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// Builds the tree unless a finished one is there (its marker is written
// last). Every folder level holds files too, as real trees do.
bool ensureTree(std::size_t& files) {
  const std::wstring root = benchTreeRoot;
  const std::wstring marker = root + L"\\complete.marker";
  files = treeTop * treeMiddle * treeLeaf * treeFilesPerLeaf + 1;
  if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  std::fprintf(stderr, "building the walk tree under %ls (once)...\n", benchTreeRoot);
  CreateDirectoryW(L"C:\\dravik-bench", nullptr);
  CreateDirectoryW(root.c_str(), nullptr);
  Random r{42};
  for (std::size_t a = 0; a < treeTop; ++a) {
    const std::wstring top = root + L"\\" + folderName(r) + std::to_wstring(a);
    CreateDirectoryW(top.c_str(), nullptr);
    for (std::size_t b = 0; b < treeMiddle; ++b) {
      const std::wstring middle = top + L"\\" + folderName(r) + std::to_wstring(b);
      CreateDirectoryW(middle.c_str(), nullptr);
      for (std::size_t c = 0; c < treeLeaf; ++c) {
        const std::wstring leaf = middle + L"\\" + folderName(r) + std::to_wstring(c);
        CreateDirectoryW(leaf.c_str(), nullptr);
        for (std::size_t f = 0; f < treeFilesPerLeaf; ++f) {
          const std::wstring name = fileName(r);
          // A name drawn twice in one folder gets a number in front.
          if (!createEmptyFile(leaf + L"\\" + name) &&
              !createEmptyFile(leaf + L"\\" + std::to_wstring(f) + L"-" + name)) {
            return false;
          }
        }
      }
    }
  }
  return createEmptyFile(marker);
}

// The least a walk does: list every folder with the same call and flags,
// count the files, go into the folders; `matcher` (when given) gets every
// file name converted as the walk converts it.
std::uint64_t bareWalk(const std::wstring& root, rules::NameMatcher* matcher) {
  std::vector<std::wstring> folders{root + L"\\"};
  std::vector<rules::RuleHit> hits;
  std::string utf8;
  std::uint64_t files = 0;
  while (!folders.empty()) {
    const std::wstring folder = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const wchar_t* name = entry.cFileName;
      if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back(folder + name + L"\\");
        continue;
      }
      ++files;
      if (matcher) {
        nameToUtf8(name, std::wcslen(name), utf8);
        hits.clear();
        matcher->match(utf8, hits);
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  return files;
}

void folderWalk(std::vector<bench::Row>& rows) {
  std::size_t expected = 0;
  if (!ensureTree(expected)) {
    std::fprintf(stderr, "cannot build the walk tree\n");
    return;
  }
  const std::wstring root = benchTreeRoot;
  const rules::RuleSet ruleSet = benchRules();
  const rules::RuleSet noRules;
  const int repeats = 9;

  // Warm the listing caches once, so the first measured run is not the one
  // that reads the disk.
  bench::keep(bareWalk(root, nullptr));

  struct Variant {
    const char* name;
    const char* baselineName;
    const rules::RuleSet* rules;
  };
  const Variant variants[] = {
      {"folder walk, no rules", "bare FindFirstFileExW walk", &noRules},
      {"folder walk, 100 rules", "bare walk + same match", &ruleSet},
  };
  for (const Variant& v : variants) {
    const bool matching = !v.rules->rules.empty();
    std::uint64_t bareFiles = 0;
    std::uint64_t walked = 0;
    std::size_t found = 0;
    const auto [baseline, project] = bench::bestSecondsInTurns(
        repeats,
        [&] {
          rules::NameMatcher matcher(*v.rules, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
          bareFiles = bareWalk(root, matching ? &matcher : nullptr);
        },
        [&] {
          rules::NameMatcher matcher(*v.rules, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
          std::vector<Finding> findings;
          walked = 0;
          walkDirectory(root, matcher, findings, walked, [] { return false; });
          found = findings.size();
        });
    rules::NameMatcher matcher(*v.rules, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
    std::vector<Finding> findings;
    std::uint64_t counted = 0;
    // Allocations of a whole walk per file; the handful of matches (their
    // findings, evidence and hashing) are in it too.
    const std::uint64_t before = bench::allocationCount();
    walkDirectory(root, matcher, findings, counted, [] { return false; });
    const std::uint64_t total = bench::allocationCount() - before;

    bench::Row row;
    row.name = v.name;
    row.baselineName = v.baselineName;
    row.projectSeconds = project;
    row.baselineSeconds = baseline;
    row.allocationsPerItem = static_cast<double>(total) / static_cast<double>(counted);
    char note[200];
    std::snprintf(note, sizeof note, "%llu files (bare %llu, built %zu), %zu matches; best of %d; %.2f us per file",
                  static_cast<unsigned long long>(walked), static_cast<unsigned long long>(bareFiles), expected, found,
                  repeats, project * 1e6 / static_cast<double>(walked));
    row.note = note;
    rows.push_back(row);
  }
}

// ---- a deep chain against the same number of folders side by side ----

constexpr std::size_t chainFolders = 2000;
const wchar_t* const chainRoot = L"C:\\dravik-bench\\chain-2000";
const wchar_t* const sideRoot = L"C:\\dravik-bench\\side-2000";

// 2,000 folders "a", each in the one before, and 2,000 folders side by side
// in one folder; built once (the chain takes a while under Wine, whose cost
// of opening a folder grows with its depth) and reused.
bool ensureChainAndSide() {
  const std::wstring chainMarker = std::wstring(chainRoot) + L".complete";
  if (GetFileAttributesW(chainMarker.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  std::fprintf(stderr, "building a chain of %zu folders and %zu side by side (once)...\n", chainFolders,
               chainFolders);
  CreateDirectoryW(L"C:\\dravik-bench", nullptr);
  CreateDirectoryW(sideRoot, nullptr);
  for (std::size_t i = 0; i < chainFolders; ++i) {
    CreateDirectoryW((std::wstring(sideRoot) + L"\\f" + std::to_wstring(i)).c_str(), nullptr);
  }
  std::wstring folder = L"\\\\?\\" + std::wstring(chainRoot);
  CreateDirectoryW(folder.c_str(), nullptr);
  for (std::size_t i = 0; i < chainFolders; ++i) {
    folder += L"\\a";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return createEmptyFile(chainMarker);
}

void chainWalk(std::vector<bench::Row>& rows) {
  if (!ensureChainAndSide()) {
    std::fprintf(stderr, "cannot build the chain\n");
    return;
  }
  const rules::RuleSet ruleSet = benchRules();
  const auto walk = [&](const wchar_t* root, std::uint64_t& files) {
    rules::NameMatcher matcher(ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
    std::vector<Finding> findings;
    files = 0;
    walkDirectory(root, matcher, findings, files, [] { return false; });
  };
  std::uint64_t files = 0;
  walk(sideRoot, files);  // warms the listing caches
  const int repeats = 3;
  const auto [side, chain] = bench::bestSecondsInTurns(
      repeats, [&] { walk(sideRoot, files); }, [&] { walk(chainRoot, files); });
  bench::Row row;
  row.name = "folder walk, chain of 2,000";
  row.baselineName = "2,000 folders side by side";
  row.projectSeconds = chain;
  row.baselineSeconds = side;
  char note[120];
  std::snprintf(note, sizeof note, "2,000 nested folders against 2,000 in one folder; best of %d", repeats);
  row.note = note;
  rows.push_back(row);
}

}  // namespace

namespace bench {

void volumeEnumerationBench(std::vector<Row>& rows) { volumeEnumeration(rows); }

void folderWalkBench(std::vector<Row>& rows) {
  folderWalk(rows);
  chainWalk(rows);
}

}  // namespace bench

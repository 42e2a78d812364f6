#include "collectors/recycle_bin.h"

#include <windows.h>

#include <algorithm>

#include "collectors/system_files.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

namespace {

constexpr std::size_t recyclePathBytes = 1024;
constexpr std::size_t recycleNameBytes = 260;
// A version 1 record keeps the path in a fixed field of this many characters.
constexpr std::size_t recycleV1PathChars = 260;

bool isFileMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isDotName(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Reads the $I files of one per-user folder into `read`, each record handed
// on as it is parsed. False when the stop predicate ended it.
bool readUserFolder(const std::wstring& folder, const StopPredicate& stop, const RecycleRecordSink& onRecord,
                    RecycleBinRead& read) {
  WIN32_FIND_DATAW entry;
  const OwnedFind find(findFirstEntry(folder + L"\\$I*", entry));
  if (!find) {
    const DWORD code = GetLastError();
    if (!isFileMissing(code)) read.error = winErrorText("FindFirstFile", code);
    return true;
  }
  do {
    // Each record costs a file open: a folder of countless hard links to one
    // small record must not outlast the phase's time.
    if (stop()) return false;
    if (!isRecycleRecordEntry(entry.dwFileAttributes, entry.dwReserved0)) continue;
    const std::optional<std::string> content = readFileLimited(folder + L"\\" + entry.cFileName, recycleReadLimit);
    std::optional<RecycleRecord> record;
    if (content) {
      record = parseRecycleRecord(reinterpret_cast<const unsigned char*>(content->data()), content->size());
    }
    if (record) {
      ++read.records;
      onRecord(*record);
    } else {
      ++read.unreadable;
    }
  } while (FindNextFileW(find.get(), &entry));
  return true;
}

}  // namespace

bool isRecycleUserFolder(std::uint32_t attributes, std::uint32_t reparseTag) {
  return walkEntryOf(attributes, reparseTag) == WalkEntry::enterFolder;
}

bool isRecycleRecordEntry(std::uint32_t attributes, std::uint32_t reparseTag) {
  return walkEntryOf(attributes, reparseTag) == WalkEntry::file;
}

std::optional<RecycleRecord> parseRecycleRecord(const unsigned char* bytes, std::size_t count) {
  if (count < 24) return std::nullopt;
  const std::uint64_t version = littleEndian64(bytes);
  const std::uint64_t size = littleEndian64(bytes + 8);
  if (size > recycleMaxItemSize) return std::nullopt;

  std::size_t first = 0;
  std::size_t chars = 0;
  if (version == 1) {
    first = 24;
    chars = std::min<std::size_t>(count / 2 - 12, recycleV1PathChars);
  } else if (version == 2) {
    if (count < 28) return std::nullopt;
    const std::uint32_t length = littleEndian32(bytes + 24);
    if (length > count / 2 - 14) return std::nullopt;
    first = 28;
    chars = length;
  } else {
    return std::nullopt;
  }

  std::wstring wide;
  for (std::size_t i = 0; i < chars; ++i) {
    const wchar_t c = static_cast<wchar_t>(littleEndian16(bytes + first + 2 * i));
    if (c == L'\0') break;
    wide.push_back(c);
  }
  const std::string path = toUtf8(wide);
  const std::string name = baseName(path);
  const std::string deletedAt = filetimeTextAt(bytes, count, 16);
  // A path ending in a separator names nothing a rule could match.
  if (path.empty() || name.empty() || deletedAt.empty()) return std::nullopt;

  RecycleRecord record;
  record.path = truncateUtf8(path, recyclePathBytes);
  record.name = truncateUtf8(name, recycleNameBytes);
  record.sizeBytes = size;
  record.deletedAt = deletedAt;
  return record;
}

RecycleBinRead readRecycleBin(const std::wstring& root, const StopPredicate& stop, const RecycleRecordSink& onRecord) {
  RecycleBinRead read;
  WIN32_FIND_DATAW entry;
  const OwnedFind find(findFirstEntry(root + L"\\*", entry));
  if (!find) {
    // A drive without a recycle bin has nothing to report.
    const DWORD code = GetLastError();
    if (!isFileMissing(code)) read.error = winErrorText("FindFirstFile", code);
    return read;
  }
  do {
    if (isDotName(entry.cFileName)) continue;
    if (stop()) {
      read.stopped = true;
      break;
    }
    if (!isRecycleUserFolder(entry.dwFileAttributes, entry.dwReserved0)) continue;
    // Without administrator rights the folders of other users refuse to be
    // listed; the last such error is the one reported.
    if (!readUserFolder(root + L"\\" + entry.cFileName, stop, onRecord, read)) {
      read.stopped = true;
      break;
    }
  } while (FindNextFileW(find.get(), &entry));
  return read;
}

void appendRecycleHits(rules::NameMatcher& matcher, const RecycleRecord& record, std::vector<Finding>& hits) {
  std::vector<rules::RuleHit> matched;
  matcher.match(record.name, matched);
  for (const rules::RuleHit& hit : matched) {
    const std::string detail =
        record.path + " size " + std::to_string(record.sizeBytes) + " bytes deleted " + record.deletedAt;
    Finding finding = makeFinding("recycle_bin", detail, "");
    finding.severity = hit.severity;
    finding.ruleId = hit.ruleId;
    finding.title = hit.title;
    Evidence& evidence = finding.evidence;
    evidence.present = true;
    evidence.path = record.path;
    evidence.name = record.name;
    evidence.sizeBytes = record.sizeBytes;
    evidence.deletedAt = record.deletedAt;
    hits.push_back(std::move(finding));
  }
}

void reportRecycleDrive(const std::string& label, const RecycleBinRead& read, std::vector<Finding>& hits,
                        std::vector<Finding>& findings, PhaseResult& result) {
  // A count of 0 would hide that nothing could be read at all.
  if (read.error.empty() || read.records > 0) {
    findings.push_back(makeFinding(
        "recycle_bin",
        label + " " + std::to_string(read.records) + (read.stopped ? " entries cut short" : " entries"), ""));
  }
  for (Finding& finding : hits) findings.push_back(std::move(finding));
  hits.clear();
  if (!read.error.empty()) findings.push_back(makeErrorFinding("recycle_bin", label + " " + read.error));
  if (read.unreadable > 0) {
    findings.push_back(makeErrorFinding("recycle_bin",
                                        label + " " + std::to_string(read.unreadable) + " metadata files unreadable"));
  }
  if (!read.error.empty() || read.unreadable > 0) result.notes.push_back("recycle bin " + label);
}

bool scanRecycleBin(const std::string& label, const std::wstring& bin, rules::NameMatcher& matcher,
                    std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result) {
  // Each record is matched as it is read and then dropped; only the hits
  // wait for the summary, and the matcher's cap bounds them.
  std::vector<Finding> hits;
  const RecycleBinRead read =
      readRecycleBin(bin, stop, [&](const RecycleRecord& record) { appendRecycleHits(matcher, record, hits); });
  reportRecycleDrive(label, read, hits, findings, result);
  if (read.stopped) result.notes.push_back("recycle bin");
  return !read.stopped;
}

void scanRecycleDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                       std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result) {
  for (const std::wstring& root : roots) {
    if (stop()) {
      result.notes.push_back("recycle bin");
      break;
    }
    const std::wstring label = root.substr(0, 2);
    if (!scanRecycleBin(toUtf8(label), label + L"\\$Recycle.Bin", matcher, findings, stop, result)) break;
  }
  if (matcher.capped) result.notes.push_back("recycle bin matches capped");
}

void collectRecycleBin(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                       PhaseResult& result) {
  rules::NameMatcher matcher(ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  // The whole list is taken before any drive is read.
  std::vector<std::wstring> fixedRoots;
  for (const std::wstring& root : logicalDriveRoots()) {
    if (GetDriveTypeW(root.c_str()) == DRIVE_FIXED) fixedRoots.push_back(root);
  }
  scanRecycleDrives(fixedRoots, matcher, findings, stop, result);
}

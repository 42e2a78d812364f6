#include "collectors/recycle_bin.h"

#include <windows.h>

#include <algorithm>

#include "collectors/system_files.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"

namespace {

constexpr std::size_t recyclePathBytes = 1024;
constexpr std::size_t recycleNameBytes = 260;
// A version 1 record keeps the path in a fixed field of this many characters.
constexpr std::size_t recycleV1PathChars = 260;

bool isFileMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Reads the $I files of one per-user folder; an error worth reporting, or
// empty.
std::string readUserFolder(const std::wstring& folder, std::vector<RecycleRecord>& records,
                           std::uint64_t& unreadable) {
  WIN32_FIND_DATAW entry;
  HANDLE find = findFirstEntry(folder + L"\\$I*", entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return isFileMissing(code) ? std::string() : winErrorText("FindFirstFile", code);
  }
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::optional<std::string> content = readFileLimited(folder + L"\\" + entry.cFileName, recycleReadLimit);
    std::optional<RecycleRecord> record;
    if (content) {
      record = parseRecycleRecord(reinterpret_cast<const unsigned char*>(content->data()), content->size());
    }
    if (record) {
      records.push_back(std::move(*record));
    } else {
      ++unreadable;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return std::string();
}

}  // namespace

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

std::string readRecycleBin(const std::wstring& root, std::vector<RecycleRecord>& records, std::uint64_t& unreadable) {
  WIN32_FIND_DATAW entry;
  HANDLE find = findFirstEntry(root + L"\\*", entry);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive without a recycle bin has nothing to report.
    const DWORD code = GetLastError();
    return isFileMissing(code) ? std::string() : winErrorText("FindFirstFile", code);
  }
  std::string error;
  do {
    const std::wstring name = entry.cFileName;
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == L"." || name == L"..") continue;
    // Without administrator rights the folders of other users refuse to be
    // listed; the last such error is the one reported.
    const std::string folderError = readUserFolder(root + L"\\" + name, records, unreadable);
    if (!folderError.empty()) error = folderError;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return error;
}

std::vector<Finding> recycleFindings(rules::NameMatcher& matcher, const std::vector<RecycleRecord>& records) {
  std::vector<Finding> findings;
  std::vector<rules::RuleHit> hits;
  for (const RecycleRecord& record : records) {
    hits.clear();
    matcher.match(record.name, hits);
    for (const rules::RuleHit& hit : hits) {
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
      findings.push_back(std::move(finding));
    }
  }
  return findings;
}

void reportRecycleDrive(const std::string& label, const std::string& error, const std::vector<RecycleRecord>& records,
                        std::uint64_t unreadable, rules::NameMatcher& matcher, std::vector<Finding>& findings,
                        PhaseResult& result) {
  // A count of 0 would hide that nothing could be read at all.
  if (error.empty() || !records.empty()) {
    findings.push_back(makeFinding("recycle_bin", label + " " + std::to_string(records.size()) + " entries", ""));
  }
  for (Finding& finding : recycleFindings(matcher, records)) findings.push_back(std::move(finding));
  if (!error.empty()) findings.push_back(makeErrorFinding("recycle_bin", label + " " + error));
  if (unreadable > 0) {
    findings.push_back(
        makeErrorFinding("recycle_bin", label + " " + std::to_string(unreadable) + " metadata files unreadable"));
  }
  if (!error.empty() || unreadable > 0) result.notes.push_back("recycle bin " + label);
}

void scanRecycleDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                       std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result) {
  for (const std::wstring& root : roots) {
    if (stop()) {
      result.notes.push_back("recycle bin");
      break;
    }
    const std::wstring label = root.substr(0, 2);
    std::vector<RecycleRecord> records;
    std::uint64_t unreadable = 0;
    const std::string error = readRecycleBin(label + L"\\$Recycle.Bin", records, unreadable);
    reportRecycleDrive(toUtf8(label), error, records, unreadable, matcher, findings, result);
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

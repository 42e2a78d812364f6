#include "collectors/recycle_bin.h"

#include <windows.h>

#include <algorithm>

#include "collectors/current_user.h"
#include "collectors/folder_listing.h"
#include "collectors/known_folders.h"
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

// The record files of a per-user folder, as a listing of "$I*" gives them:
// the letters in either case.
bool isRecordName(const std::wstring& name) {
  return name.size() >= 2 && name[0] == L'$' && (name[1] == L'I' || name[1] == L'i');
}

// Lists one folder of the bin, handing `visit` each entry. One that cannot be
// listed gives nothing; unless the folder is simply not there (a drive
// without a bin), its error becomes the drive's: without administrator
// rights the folders of other users refuse to be listed, and the last such
// error is the one reported. One whose open was not answered in time (the
// player can hold it up) leaves the drive cut short.
void listBinFolder(const std::wstring& folder, const StopPredicate& stop, RecycleBinRead& read,
                   const std::function<bool(const ListedEntry&)>& visit) {
  const FolderListing listing = listFolder(folder, stop, visit);
  switch (listing.end) {
    case FolderOpenEnd::opened:
      break;
    case FolderOpenEnd::failed:
      if (!isFileMissing(listing.error)) read.error = winErrorText("FindFirstFile", listing.error);
      break;
    case FolderOpenEnd::notLocal:
      read.error = toUtf8(folder) + " is not on a local drive";
      break;
    case FolderOpenEnd::notInTime:
      read.stopped = true;
      break;
  }
}

// Reads the $I files of one per-user folder into `read`, each record handed
// on as it is parsed, asking `stop` before each. False when the stop ended it.
bool readUserFolder(const std::wstring& folder, const StopPredicate& stop, const RecycleRecordSink& onRecord,
                    RecycleBinRead& read) {
  bool stopped = false;
  listBinFolder(folder, stop, read, [&](const ListedEntry& entry) {
    // Each record costs a file open: a folder of countless hard links to one
    // small record must not outlast its share.
    if (stop()) {
      stopped = true;
      return false;
    }
    if (!isRecordName(entry.name) || !isRecycleRecordEntry(entry.attributes, entry.reparseTag)) return true;
    const LimitedRead content = readFileLimitedWithin(folder + L"\\" + entry.name, recycleReadLimit, stop);
    if (!content.inTime) {
      // Held up: that record is left out and the drive says it was cut
      // short; the next entry asks the stop again.
      read.stopped = true;
      return true;
    }
    std::optional<RecycleRecord> record;
    if (content.content) {
      record = parseRecycleRecord(reinterpret_cast<const unsigned char*>(content.content->data()),
                                  content.content->size());
    }
    if (record) {
      ++read.records;
      onRecord(*record);
    } else {
      ++read.unreadable;
    }
    return true;
  });
  return !stopped;
}

// The running user's folder of the bin, read first under its share. True
// when it is there as a folder of its own (not a link) and was read; its
// entry in the listing is then passed over.
bool readFirstFolder(const std::wstring& root, const std::wstring& name, const StopPredicate& stop,
                     const RecycleRecordSink& onRecord, RecycleBinRead& read) {
  if (name.empty()) return false;
  // The entry of the folder itself, as a listing gives it: a link is seen
  // as one and not entered.
  const std::optional<PathEntry> entry = pathEntryWithin(root + L"\\" + name, stop);
  if (!entry) read.stopped = true;
  if (!entry || !entry->found || !isRecycleUserFolder(entry->attributes, entry->reparseTag)) return false;
  if (!readUserFolder(root + L"\\" + name, stop, onRecord, read)) read.stopped = true;
  return true;
}

// Lists the root: `visit` is called with each per-user folder's name, after
// the stop was asked for the entry. An error worth reporting goes into
// `read`; false when the stop ended the listing.
bool listUserFolders(const std::wstring& root, const StopPredicate& stop, RecycleBinRead& read,
                     const std::function<void(const wchar_t*)>& visit) {
  bool stopped = false;
  listBinFolder(root, stop, read, [&](const ListedEntry& entry) {
    if (stop()) {
      stopped = true;
      return false;
    }
    if (isRecycleUserFolder(entry.attributes, entry.reparseTag)) visit(entry.name.c_str());
    return true;
  });
  return !stopped;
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

RecycleBinRead readRecycleBin(const std::wstring& root, const std::wstring& firstFolder, SourceShares& drive,
                              const RecycleRecordSink& onRecord) {
  RecycleBinRead read;
  const StopPredicate driveStop = sourceStopOf(drive);
  // The running user's folder is the likeliest to hold what they deleted:
  // it goes first, with at most half of the drive's time; the others share
  // the rest, and what the first leaves goes to them.
  SourceShares halves = shareSources(driveStop, drive.sourceEnd, 2, drive.now);
  bool firstRead = false;
  if (startSource(halves)) firstRead = readFirstFolder(root, firstFolder, sourceStopOf(halves), onRecord, read);
  const auto isFirst = [&](const wchar_t* name) { return firstRead && sameAsciiName(name, firstFolder); };
  if (!startSource(halves)) {
    read.stopped = true;
    return read;
  }
  const StopPredicate othersStop = sourceStopOf(halves);
  // Their number first, for the shares: a listing of names only, nothing
  // is opened.
  std::size_t folders = 0;
  if (!listUserFolders(root, othersStop, read, [&](const wchar_t* name) { folders += isFirst(name) ? 0 : 1; })) {
    read.stopped = true;
    return read;
  }
  SourceShares shares = shareSources(othersStop, halves.sourceEnd, folders, drive.now);
  const StopPredicate folderStop = sourceStopOf(shares);
  const bool listed = listUserFolders(root, othersStop, read, [&](const wchar_t* name) {
    if (isFirst(name) || !startSource(shares)) return;
    if (!readUserFolder(root + L"\\" + name, folderStop, onRecord, read)) read.stopped = true;
  });
  if (!listed || shares.phaseOver || halves.anyShareSpent) read.stopped = true;
  return read;
}

void appendRecycleHits(rules::NameMatcher& matcher, const RecycleRecord& record, std::vector<Finding>& findings) {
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
    findings.push_back(std::move(finding));
  }
}

void reportRecycleDrive(const std::string& label, const RecycleBinRead& read, std::vector<Finding>& findings,
                        PhaseResult& result) {
  // A count of 0 would hide that nothing could be read at all.
  if (read.error.empty() || read.records > 0) {
    findings.push_back(makeFinding(
        "recycle_bin",
        label + " " + std::to_string(read.records) + (read.stopped ? " entries cut short" : " entries"), ""));
  }
  if (!read.error.empty()) findings.push_back(makeErrorFinding("recycle_bin", label + " " + read.error));
  if (read.unreadable > 0) {
    findings.push_back(makeErrorFinding("recycle_bin",
                                        label + " " + std::to_string(read.unreadable) + " metadata files unreadable"));
  }
  if (!read.error.empty() || read.unreadable > 0) result.notes.push_back("recycle bin " + label);
}

bool scanRecycleBin(const std::string& label, const std::wstring& bin, const std::wstring& firstFolder,
                    rules::NameMatcher& matcher, std::vector<Finding>& findings, SourceShares& drives,
                    PhaseResult& result) {
  // Each record is matched as it is read and then dropped; its hits go
  // straight into the findings, so a failure later in the phase cannot lose
  // them, and the drive's summary follows them.
  const RecycleBinRead read = readRecycleBin(
      bin, firstFolder, drives, [&](const RecycleRecord& record) { appendRecycleHits(matcher, record, findings); });
  reportRecycleDrive(label, read, findings, result);
  return read.stopped;
}

void scanRecycleDrives(const std::vector<RecycleDrive>& drives, const std::wstring& firstFolder,
                       rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                       PhaseResult& result, SteadyTime shareEnd, std::function<SteadyTime()> now) {
  SourceShares shares = shareSources(stop, shareEnd, drives.size(), std::move(now));
  bool cutShort = false;
  for (const RecycleDrive& drive : drives) {
    if (!startSource(shares)) {
      cutShort = true;
      break;
    }
    if (scanRecycleBin(drive.label, drive.bin, firstFolder, matcher, findings, shares, result)) cutShort = true;
  }
  if (cutShort) result.notes.push_back("recycle bin");
  if (matcher.capped) result.notes.push_back("recycle bin matches capped");
}

std::vector<RecycleDrive> recycleDrivesOf(const std::vector<std::wstring>& roots) {
  std::vector<RecycleDrive> drives;
  for (const std::wstring& root : roots) {
    const std::wstring label = root.substr(0, 2);
    drives.push_back(RecycleDrive{toUtf8(label), label + L"\\$Recycle.Bin"});
  }
  return drives;
}

std::vector<std::wstring> systemDriveFirst(std::vector<std::wstring> roots, const std::wstring& systemDrive) {
  std::stable_partition(roots.begin(), roots.end(), [&systemDrive](const std::wstring& root) {
    return !systemDrive.empty() && sameAsciiName(root.substr(0, 2), systemDrive);
  });
  return roots;
}

void collectRecycleBin(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                       PhaseResult& result, SteadyTime shareEnd) {
  rules::NameMatcher matcher(ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  // The whole list is taken before any drive is read.
  const std::vector<RecycleDrive> drives =
      recycleDrivesOf(systemDriveFirst(fixedDriveRoots(logicalDriveRoots(), stop), systemWindowsFolder().substr(0, 2)));
  scanRecycleDrives(drives, currentUserSid(), matcher, findings, stop, result, shareEnd);
}

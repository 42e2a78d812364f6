#include "collectors/recent_files.h"

#include <windows.h>

#include <optional>
#include <utility>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/folder_listing.h"
#include "collectors/known_folders.h"
#include "collectors/phases.h"
#include "collectors/windows_readers.h"
#include "foundation/held_calls.h"
#include "foundation/text_utils.h"

Finding recentFileFinding(const std::wstring& folder, const ListedEntry& entry) {
  const std::string name = toUtf8(entry.name);
  const std::string modified = fileTimeIso(&entry.lastWrite);
  const std::string detail = name + " modified " + modified + " created " + fileTimeIso(&entry.creation);
  // The entry name is what file-name rules are matched against.
  Finding finding = makeFinding("recent_files", detail, name);
  Evidence& evidence = finding.evidence;
  evidence.path = toUtf8(folder + L"\\" + entry.name);
  evidence.name = name;
  evidence.sizeBytes = entry.size;
  evidence.modifiedAt = modified;
  evidence.createdAt = creationTimeText(entry.creation);
  return finding;
}

std::wstring locateRecentFolder() {
  // Asked to be there: a Recent folder that is missing is reported as a
  // failure to locate it.
  return verifiedKnownFolderPath(FOLDERID_Recent);
}

bool collectRecentFiles(std::vector<Finding>& findings, const StopPredicate& stop, const NameFlagged& flagged,
                        PhaseResult& result, std::size_t cap) {
  return collectRecentFilesFrom(locateRecentFolder, findings, stop, flagged, result, cap);
}

bool collectRecentFilesFrom(const RecentFolderLocator& locate, std::vector<Finding>& findings,
                            const StopPredicate& stop, const NameFlagged& flagged, PhaseResult& result,
                            std::size_t cap) {
  // Located as every path of the player's is opened (held_calls.h): Windows
  // checks that the folder is there, and the player can move it to a share
  // that never answers. Not answered in time, the phase is cut short.
  if (stop && stop()) return false;
  const std::optional<std::wstring> located = callWithin<std::wstring>(L"Recent", locate, stop);
  if (!located) return false;
  const std::wstring& folder = *located;
  if (folder.empty()) {
    findings.push_back(makeErrorFinding("recent_files", "SHGetKnownFolderPath(Recent) failed"));
    return false;
  }
  if (folder.size() > recentFolderMaxChars) {
    findings.push_back(makeErrorFinding("recent_files", "Recent folder path longer than " +
                                                            std::to_string(recentFolderMaxChars) + " characters"));
    return false;
  }
  // The player can fill this folder at will: the deadline is polled per
  // entry, and past the cap only what a rule would match stays.
  EntryCap list{cap};
  bool stopped = false;
  // Asked before the folder is opened too, as before each entry.
  if (stop && stop()) return false;
  const FolderListing listing = listFolder(folder, stop, [&](const ListedEntry& entry) {
    if (stop && stop()) {
      stopped = true;
      return false;
    }
    // Subfolders are not entries Windows keeps here.
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    if (keepEntry(list, toUtf8(entry.name), flagged)) findings.push_back(recentFileFinding(folder, entry));
    return true;
  });
  if (list.capped) result.notes.push_back("recent files capped");
  switch (listing.end) {
    case FolderOpenEnd::opened:
      return !stopped;
    case FolderOpenEnd::failed:
      findings.push_back(makeErrorFinding("recent_files", winErrorText("FindFirstFile", listing.error)));
      return false;
    case FolderOpenEnd::notLocal:
      findings.push_back(makeErrorFinding("recent_files", toUtf8(folder) + " is not on a local drive"));
      return false;
    case FolderOpenEnd::notInTime:
      return false;
  }
  return false;
}

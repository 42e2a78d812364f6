#include "collectors/recent_files.h"

#include <windows.h>

#include "collectors/finding_builders.h"
#include "collectors/known_folders.h"
#include "collectors/phases.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

Finding recentFileFinding(const std::wstring& folder, const WIN32_FIND_DATAW& entry) {
  const std::string name = toUtf8(entry.cFileName);
  const std::string modified = fileTimeIso(&entry.ftLastWriteTime);
  const std::string detail = name + " modified " + modified + " created " + fileTimeIso(&entry.ftCreationTime);
  // The entry name is what file-name rules are matched against.
  Finding finding = makeFinding("recent_files", detail, name);
  Evidence& evidence = finding.evidence;
  evidence.path = toUtf8(folder + L"\\" + entry.cFileName);
  evidence.name = name;
  evidence.sizeBytes = fileSizeOf(entry.nFileSizeHigh, entry.nFileSizeLow);
  evidence.modifiedAt = modified;
  evidence.createdAt = creationTimeText(entry.ftCreationTime);
  return finding;
}

bool collectRecentFiles(std::vector<Finding>& findings, const StopPredicate& stop, const NameFlagged& flagged,
                        PhaseResult& result, std::size_t cap) {
  // Asked to be there: a Recent folder that is missing is reported as a
  // failure to locate it.
  const std::wstring folder = verifiedKnownFolderPath(FOLDERID_Recent);
  if (folder.empty()) {
    findings.push_back(makeErrorFinding("recent_files", "SHGetKnownFolderPath(Recent) failed"));
    return false;
  }

  WIN32_FIND_DATAW entry;
  const OwnedFind find(findFirstEntry(folder + L"\\*", entry));
  if (!find) {
    // Taken before anything else runs: building the texts may touch it.
    const DWORD error = GetLastError();
    findings.push_back(makeErrorFinding("recent_files", winErrorText("FindFirstFile", error)));
    return false;
  }
  // The player can fill this folder at will: the listing is polled for the
  // deadline per entry, and past the cap only what a rule would match stays.
  EntryCap list{cap};
  bool stopped = false;
  do {
    if (stop && stop()) {
      stopped = true;
      break;
    }
    // Subfolders (and "." and "..") are not entries Windows keeps here.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!keepEntry(list, toUtf8(entry.cFileName), flagged)) continue;
    findings.push_back(recentFileFinding(folder, entry));
  } while (FindNextFileW(find.get(), &entry));
  if (list.capped) result.notes.push_back("recent files capped");
  return !stopped;
}

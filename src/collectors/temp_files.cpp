#include "collectors/temp_files.h"

#include <windows.h>

#include <cstdint>
#include <utility>

#include "collectors/folder_listing.h"
#include "collectors/known_folders.h"
#include "collectors/folder_walk.h"
#include "collectors/windows_readers.h"
#include "foundation/path_kinds.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "rules/name_matching.h"

namespace {

// Opens the folder for its walk; empty when that went well or was not
// answered in time (`opened` says which), otherwise why it is not listed.
std::string probeFolder(const TempFolder& folder, const StopPredicate& stop, OpenedFolder& opened) {
  if (folder.path.empty()) return "not set";
  // %TEMP% is whatever whoever started us set: a share would have the
  // program sign in to the server it names and list it, a device path
  // reach a device. Only a folder on a local drive is walked; any other is
  // never listed, so no listing error is reported for it. The same holds
  // for a local path that leads, through a link, to a share: its open is
  // refused.
  if (!isLocalDrivePath(folder.path)) return folder.label + " is not on a local drive";
  opened = openFolderWithin(folder.path, stop);
  switch (opened.end) {
    case FolderOpenEnd::failed:
      return winErrorText("FindFirstFile", opened.error);
    case FolderOpenEnd::notLocal:
      return folder.label + " is not on a local drive";
    case FolderOpenEnd::opened:
    case FolderOpenEnd::notInTime:
      break;
  }
  return std::string();
}

}  // namespace

std::vector<TempFolder> tempFolderTable() {
  // %TEMP% is what the user's temporary folder means; the Windows one is the
  // system's own, whatever SystemRoot says in our environment.
  return {
      TempFolder{getEnvW(L"TEMP"), "%TEMP%"},
      TempFolder{pathUnder(systemWindowsFolder(), L"\\Temp"), "%SystemRoot%\\Temp"},
  };
}

void scanTempFolders(const rules::RuleSet& ruleSet, const std::vector<TempFolder>& folders,
                     std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result,
                     SteadyTime shareEnd, std::function<SteadyTime()> now) {
  rules::NameMatcher matcher(ruleSet, "filename_term", rules::ruleHitCap, rules::MatchMode::glob);
  SourceShares shares = shareSources(stop, shareEnd, folders.size(), std::move(now));
  const StopPredicate folderStop = sourceStopOf(shares);
  // One "temp files" note, however many folders were cut short.
  bool cutShortNoted = false;
  const auto noteCutShort = [&] {
    if (!cutShortNoted) result.notes.push_back("temp files");
    cutShortNoted = true;
  };
  for (const TempFolder& folder : folders) {
    if (!startSource(shares)) {
      noteCutShort();
      break;
    }
    const std::string path = toUtf8(folder.path);
    OpenedFolder opened;
    const std::string error = probeFolder(folder, folderStop, opened);
    if (!error.empty()) {
      findings.push_back(makeErrorFinding("temp_files", (path.empty() ? folder.label : path) + ": " + error));
      result.notes.push_back("temp files " + folder.label);
      continue;
    }
    std::uint64_t fileCount = 0;
    // A folder whose open was not answered in time is cut short at once.
    const bool finished =
        opened.end == FolderOpenEnd::opened &&
        walkOpenedDirectory(std::move(opened.handle), folder.path, matcher, findings, fileCount, folderStop,
                            "temp_files");
    findings.push_back(makeFinding(
        "temp_files", path + " " + std::to_string(fileCount) + (finished ? " entries" : " entries cut short"), ""));
    if (finished) continue;
    // A folder cut short by its own share (or by what it left out) leaves
    // the next folder its turn; the phase's stop ends them all.
    noteCutShort();
    if (shares.phaseOver) break;
  }
  if (matcher.capped) result.notes.push_back("temp files matches capped");
}

void collectTempFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                      PhaseResult& result, SteadyTime shareEnd) {
  scanTempFolders(ruleSet, tempFolderTable(), findings, stop, result, shareEnd);
}

#include "collectors/recent_files.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/known_folders.h"
#include "collectors/phases.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "foundation/worker_lane.h"

namespace {

// What the listing thread hands over to the phase.
struct RecentListing {
  enum class State { locating, listing, notLocated, tooLong, notListable, listed };
  std::mutex lock;
  std::condition_variable room;  // the phase took entries
  State state = State::locating;
  std::wstring folder;
  DWORD error = 0;  // FindFirstFile's, for notListable
  std::vector<WIN32_FIND_DATAW> entries;  // listed, not yet taken
};

void setState(RecentListing& listing, RecentListing::State state, const LaneSignal& signal) {
  {
    const std::lock_guard<std::mutex> held(listing.lock);
    listing.state = state;
  }
  wakeWaiter(signal);
}

// On the lane's thread: locating the folder (Windows checks that it is
// there) and listing it may each wait on a share the folder was moved to.
void listRecentFolder(const RecentFolderLocator& locate, const std::shared_ptr<RecentListing>& listing,
                      const LaneSignal& signal) {
  const std::wstring folder = locate();
  if (folder.empty()) return setState(*listing, RecentListing::State::notLocated, signal);
  if (folder.size() > recentFolderMaxChars) return setState(*listing, RecentListing::State::tooLong, signal);
  {
    const std::lock_guard<std::mutex> held(listing->lock);
    listing->folder = folder;
    listing->state = RecentListing::State::listing;
  }
  WIN32_FIND_DATAW entry;
  const OwnedFind find(findFirstEntry(folder + L"\\*", entry));
  if (!find) {
    const DWORD error = GetLastError();
    {
      const std::lock_guard<std::mutex> held(listing->lock);
      listing->error = error;
    }
    return setState(*listing, RecentListing::State::notListable, signal);
  }
  do {
    bool wasEmpty = false;
    {
      std::unique_lock<std::mutex> held(listing->lock);
      while (listing->entries.size() >= recentEntriesAhead) {
        if (givenUp(signal)) return;
        listing->room.wait_for(held, laneWaitSlice);
      }
      wasEmpty = listing->entries.empty();
      listing->entries.push_back(entry);
    }
    if (wasEmpty) wakeWaiter(signal);
    if (givenUp(signal)) return;
  } while (FindNextFileW(find.get(), &entry));
  setState(*listing, RecentListing::State::listed, signal);
}

}  // namespace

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
  // The folder is located and listed on a thread of its own: the player can
  // move it to a share that never answers, and this phase then ends with its
  // share of the time, keeping the entries listed so far.
  const auto listing = std::make_shared<RecentListing>();
  // The player can fill this folder at will: the deadline is polled per
  // entry, and past the cap only what a rule would match stays.
  EntryCap list{cap};
  bool stopped = false;
  std::wstring folder;
  std::vector<WIN32_FIND_DATAW> taken;
  const auto takeListed = [&]() -> bool {
    {
      const std::lock_guard<std::mutex> held(listing->lock);
      taken.swap(listing->entries);
      if (folder.empty()) folder = listing->folder;
    }
    listing->room.notify_all();
    // Asked before each entry, and once while none has come.
    if (taken.empty() && !stopped && stop && stop()) stopped = true;
    for (const WIN32_FIND_DATAW& entry : taken) {
      if (stopped) break;
      if (stop && stop()) {
        stopped = true;
        break;
      }
      // Subfolders (and "." and "..") are not entries Windows keeps here.
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      if (!keepEntry(list, toUtf8(entry.cFileName), flagged)) continue;
      findings.push_back(recentFileFinding(folder, entry));
    }
    taken.clear();
    return stopped;
  };
  WorkerLane lane;
  const LaneEnd end = runOnLane(
      lane, [locate, listing](const LaneSignal& signal) { listRecentFolder(locate, listing, signal); }, takeListed);
  if (list.capped) result.notes.push_back("recent files capped");
  if (end == LaneEnd::refused) {
    findings.push_back(makeErrorFinding("recent_files", "Recent folder not read: earlier reads are still blocked"));
    return false;
  }
  RecentListing::State state = RecentListing::State::locating;
  DWORD error = 0;
  {
    const std::lock_guard<std::mutex> held(listing->lock);
    state = listing->state;
    error = listing->error;
  }
  // Given up on: the folder did not answer in time, or the stop came first;
  // what was listed stays, and the phase's note says it was cut short.
  if (end == LaneEnd::stopped) return false;
  switch (state) {
    case RecentListing::State::notLocated:
      findings.push_back(makeErrorFinding("recent_files", "SHGetKnownFolderPath(Recent) failed"));
      return false;
    case RecentListing::State::tooLong:
      findings.push_back(makeErrorFinding("recent_files", "Recent folder path longer than " +
                                                              std::to_string(recentFolderMaxChars) + " characters"));
      return false;
    case RecentListing::State::notListable:
      findings.push_back(makeErrorFinding("recent_files", winErrorText("FindFirstFile", error)));
      return false;
    case RecentListing::State::listed:
      return !stopped;
    default:
      return false;  // the listing thread ended part way (it ran out of memory)
  }
}

#include "collectors/launchers.h"

#include <tlhelp32.h>

#include <optional>
#include <utility>

#include "collectors/folder_listing.h"
#include "collectors/known_folders.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

namespace {

struct UninstallList {
  HKEY root;
  const wchar_t* subkey;
};

// Both registry views of the machine list, then the user's own; no WOW64 view
// flag, so the 32-bit list is reached by its own path.
const UninstallList uninstallKeys[] = {
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
};

bool stopped(const StopPredicate& stop) { return stop && stop(); }

}  // namespace

bool addLauncherHit(std::vector<LauncherHit>& hits, const std::string& kind, const std::string& path,
                    const std::string& via) {
  // The first source that finds a kind decides its path and via.
  for (const LauncherHit& hit : hits) {
    if (hit.name == kind) return false;
  }
  hits.push_back(LauncherHit{kind, path, via});
  return true;
}

std::vector<std::wstring> launcherSearchRoots() {
  // The system's folders, not the variables whoever starts us may set.
  const std::wstring programFiles = knownFolderPath(FOLDERID_ProgramFiles);
  const std::wstring programFilesX86 = knownFolderPath(FOLDERID_ProgramFilesX86);
  const std::wstring localAppData = knownFolderPath(FOLDERID_LocalAppData);
  const std::wstring appData = knownFolderPath(FOLDERID_RoamingAppData);
  const std::wstring userProfile = knownFolderPath(FOLDERID_Profile);
  const std::wstring programData = knownFolderPath(FOLDERID_ProgramData);
  const std::wstring candidates[] = {
      programFiles,
      programFilesX86,
      pathUnder(localAppData, L"\\Programs"),
      localAppData,
      appData,
      userProfile,
      pathUnder(appData, L"\\Microsoft\\Windows\\Start Menu\\Programs"),
      pathUnder(programData, L"\\Microsoft\\Windows\\Start Menu\\Programs"),
  };
  std::vector<std::wstring> roots;
  for (const std::wstring& folder : candidates) {
    if (!folder.empty()) roots.push_back(folder);
  }
  return roots;
}

std::vector<LauncherHit> scanLauncherFolders(const std::vector<std::wstring>& roots, const StopPredicate& stop,
                                             bool* notInTime) {
  std::vector<LauncherHit> hits;
  bool late = false;
  for (const std::wstring& root : roots) {
    if (stopped(stop)) break;
    if (root.empty()) continue;
    // A missing folder (or a file) is simply not listed.
    bool over = false;
    const FolderListing listing = listFolder(root, stop, [&](const ListedEntry& entry) {
      over = stopped(stop);
      if (over) return false;
      // The entry name alone: the root's own path must not decide the kind.
      const std::string kind = launcherFromPath(toUtf8(entry.name));
      if (!kind.empty()) addLauncherHit(hits, kind, toUtf8(root + L"\\" + entry.name), "scan");
      return true;
    });
    if (listing.end == FolderOpenEnd::notInTime) late = true;
    if (over) break;
  }
  if (notInTime != nullptr && late) *notInTime = true;
  return hits;
}

bool readUninstallLaunchers(HKEY rootKey, const std::wstring& subkeyPath, std::vector<LauncherHit>& hits,
                            const StopPredicate& stop) {
  if (stopped(stop)) return false;
  OwnedKey list;
  if (RegOpenKeyExW(rootKey, subkeyPath.c_str(), 0, KEY_READ, list.put()) != ERROR_SUCCESS) return true;
  for (DWORD index = 0;; ++index) {
    if (stopped(stop)) return false;
    // Key names are at most 255 characters.
    wchar_t name[256];
    DWORD nameLength = 256;
    const LONG status = RegEnumKeyExW(list.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A name too long for the buffer concerns that entry only. Any other
    // failure (a list deleted while it is read, say) would repeat for every
    // index and never reach the end, so it ends the walk.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    OwnedKey entry;
    if (RegOpenKeyExW(list.get(), name, 0, KEY_READ, entry.put()) != ERROR_SUCCESS) continue;
    const std::string displayName = readRegString(entry.get(), L"DisplayName", maxLauncherTextBytes);
    const std::string kind = launcherFromPath(displayName);
    if (!kind.empty()) {
      const std::string location = readRegString(entry.get(), L"InstallLocation", maxLauncherTextBytes);
      addLauncherHit(hits, kind, location.empty() ? displayName : location, "registry");
    }
  }
  return true;
}

void detectRunningLaunchers(std::vector<LauncherHit>& hits, const StopPredicate& stop) {
  if (stopped(stop)) return;
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  if (Process32FirstW(snapshot.get(), &entry)) {
    do {
      if (stopped(stop)) break;
      // Stored in a folder named after a launcher, this program would
      // otherwise report itself as that launcher, running.
      if (entry.th32ProcessID == GetCurrentProcessId()) continue;
      const std::string image = toUtf8(imagePathOfPid(entry.th32ProcessID));
      const std::string exe = toUtf8(entry.szExeFile);
      std::string kind = launcherFromPath(image);
      if (kind.empty()) kind = launcherFromPath(exe);
      if (kind.empty()) continue;
      addLauncherHit(hits, kind, image.empty() ? exe : image, "running");
    } while (Process32NextW(snapshot.get(), &entry));
  }
}

LauncherDetection detectLaunchers(const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now) {
  LauncherDetection detection;
  // Three sources: a flood of Uninstall entries (the user's own list needs
  // no rights) cannot keep the processes from being read.
  SourceShares shares = shareSources(stop, end, 3, std::move(now));
  const StopPredicate sourceStop = sourceStopOf(shares);
  bool foldersLate = false;
  if (startSource(shares)) detection.hits = scanLauncherFolders(launcherSearchRoots(), sourceStop, &foldersLate);
  detection.cutShort = foldersLate || sourceCutShort(shares);
  // The three lists are one source: the machine's two are written by
  // installers, and the user's own comes last.
  if (startSource(shares)) {
    for (const UninstallList& list : uninstallKeys) {
      if (!readUninstallLaunchers(list.root, list.subkey, detection.hits, sourceStop)) break;
    }
  }
  detection.cutShort = detection.cutShort || sourceCutShort(shares);
  if (startSource(shares)) detectRunningLaunchers(detection.hits, sourceStop);
  detection.cutShort = detection.cutShort || sourceCutShort(shares);
  return detection;
}

void addLauncherLocation(std::vector<LauncherLocation>& list, const std::wstring& folder, const std::string& kind) {
  if (folder.empty()) return;
  std::optional<std::wstring> finalPath = finalPathOf(folder);
  if (!finalPath) return;
  list.push_back(LauncherLocation{std::move(*finalPath), kind});
}

std::vector<LauncherLocation> knownLauncherLocations() {
  const std::wstring appData = knownFolderPath(FOLDERID_RoamingAppData);
  const std::wstring localAppData = knownFolderPath(FOLDERID_LocalAppData);
  const std::wstring userProfile = knownFolderPath(FOLDERID_Profile);
  const std::wstring programFiles = knownFolderPath(FOLDERID_ProgramFiles);
  const std::wstring programFilesX86 = knownFolderPath(FOLDERID_ProgramFilesX86);
  struct Row {
    std::wstring folder;
    const char* kind;
  };
  const Row rows[] = {
      {pathUnder(appData, L"\\.minecraft"), "official"},
      {pathUnder(programFiles, L"\\Minecraft Launcher"), "official"},
      {pathUnder(programFilesX86, L"\\Minecraft Launcher"), "official"},
      {pathUnder(userProfile, L"\\.lunarclient"), "lunar"},
      {pathUnder(localAppData, L"\\Programs\\lunarclient"), "lunar"},
      {pathUnder(localAppData, L"\\Programs\\Lunar Client"), "lunar"},
      {pathUnder(localAppData, L"\\Lunar Client"), "lunar"},
      {pathUnder(appData, L"\\Badlion Client"), "badlion"},
      {pathUnder(programFiles, L"\\Badlion"), "badlion"},
      {pathUnder(programFilesX86, L"\\Badlion"), "badlion"},
  };
  std::vector<LauncherLocation> list;
  for (const Row& row : rows) addLauncherLocation(list, row.folder, row.kind);
  return list;
}

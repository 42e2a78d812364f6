// Which Minecraft launchers are on this computer, and where the known ones
// keep their files. Read-only; every source that cannot be read only means
// fewer results, never an error.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collectors/java_arguments.h"

// One launcher seen by one source.
struct LauncherHit {
  std::string name;  // the launcher kind
  std::string path;  // folder entry, install location or display name, image path or exe name
  std::string via;   // "scan", "registry" or "running"
};

// The deadline of a detection that runs inside a scan phase. It is asked once
// per folder entry, registry entry and process, since a player can make any
// of those lists as long as they like; once it has answered true, every
// source ends at once and it is not asked again.
struct DetectionDeadline {
  std::function<bool()> stop;  // none: no deadline
  bool passed = false;
};
// True once the deadline has passed; always false without one.
bool deadlinePassed(DetectionDeadline* deadline);

// Present launchers from the search-root entries, the Uninstall lists and the
// running processes, at most one hit per kind, in order of discovery. With a
// deadline that passes, the hits found until then.
std::vector<LauncherHit> detectLaunchers(DetectionDeadline* deadline = nullptr);
// The folders whose entries are classified, in search order; folders whose
// known folder Windows cannot name are left out.
std::vector<std::wstring> launcherSearchRoots();
// Hits among the direct entries (files and folders) of the given folders.
std::vector<LauncherHit> scanLauncherFolders(const std::vector<std::wstring>& roots,
                                             DetectionDeadline* deadline = nullptr);
// Longest DisplayName or InstallLocation read, in characters: the longest
// path Windows takes. A player can store megabytes in a value of their own
// Uninstall list; a longer one names no launcher and no place.
inline constexpr DWORD maxLauncherTextChars = 32767;
// The same in bytes of a REG_SZ value, with its terminator.
inline constexpr std::size_t maxLauncherTextBytes = (maxLauncherTextChars + 1) * sizeof(wchar_t);
// Appends hits from the DisplayName of each subkey of one Uninstall list.
void readUninstallLaunchers(HKEY rootKey, const std::wstring& subkeyPath, std::vector<LauncherHit>& hits,
                            DetectionDeadline* deadline = nullptr);
// Appends hits from the image paths or executable names of running
// processes, this program's own left out.
void detectRunningLaunchers(std::vector<LauncherHit>& hits, DetectionDeadline* deadline = nullptr);
// Appends {kind, path, via} unless a hit of that kind is already listed.
// True when it was appended.
bool addLauncherHit(std::vector<LauncherHit>& hits, const std::string& kind, const std::string& path,
                    const std::string& via);

// The existing folders of the known launchers, as final paths, in table order.
std::vector<LauncherLocation> knownLauncherLocations();
// Appends {final path of folder, kind} when the folder is named and exists.
void addLauncherLocation(std::vector<LauncherLocation>& list, const std::wstring& folder, const std::string& kind);

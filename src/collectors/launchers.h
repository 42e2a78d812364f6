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
#include "collectors/source_shares.h"

// One launcher seen by one source.
struct LauncherHit {
  std::string name;  // the launcher kind
  std::string path;  // folder entry, install location or display name, image path or exe name
  std::string via;   // "scan", "registry" or "running"
};

// What a detection found, and whether it was cut short: one of its sources
// was ended by its share of the time or by the stop, or never ran.
struct LauncherDetection {
  std::vector<LauncherHit> hits;
  bool cutShort = false;
};

// Present launchers from three sources in turn: the search-root entries, the
// Uninstall lists and the running processes; at most one hit per kind, in
// order of discovery. A player can make each of those lists as long as they
// like, so each source may run until its share of the time left before
// `end` (shareSources), and every one asks `stop` (when set) before each
// entry; once `stop` answered true no later source runs. `now` is the clock
// (empty: the steady clock). With neither a stop nor an end, everything is
// read.
LauncherDetection detectLaunchers(const StopPredicate& stop = {}, SteadyTime end = noShareEnd,
                                  std::function<SteadyTime()> now = {});
// The folders whose entries are classified, in search order; folders whose
// known folder Windows cannot name are left out.
std::vector<std::wstring> launcherSearchRoots();
// Hits among the direct entries (files and folders) of the given folders,
// until `stop` answers true. Each folder is looked up and opened on a worker
// and waited for while `stop` allows: one not answered in time is passed
// over, and `notInTime` (when given) set.
std::vector<LauncherHit> scanLauncherFolders(const std::vector<std::wstring>& roots, const StopPredicate& stop = {},
                                             bool* notInTime = nullptr);
// Longest DisplayName or InstallLocation read, in characters: the longest
// path Windows takes. A player can store megabytes in a value of their own
// Uninstall list; a longer one names no launcher and no place.
inline constexpr DWORD maxLauncherTextChars = 32767;
// The same in bytes of a REG_SZ value, with its terminator.
inline constexpr std::size_t maxLauncherTextBytes = (maxLauncherTextChars + 1) * sizeof(wchar_t);
// Appends hits from the DisplayName of each subkey of one Uninstall list,
// until `stop` answers true. False when it did.
bool readUninstallLaunchers(HKEY rootKey, const std::wstring& subkeyPath, std::vector<LauncherHit>& hits,
                            const StopPredicate& stop = {});
// Appends hits from the image paths or executable names of running
// processes, this program's own left out, until `stop` answers true.
void detectRunningLaunchers(std::vector<LauncherHit>& hits, const StopPredicate& stop = {});
// Appends {kind, path, via} unless a hit of that kind is already listed.
// True when it was appended.
bool addLauncherHit(std::vector<LauncherHit>& hits, const std::string& kind, const std::string& path,
                    const std::string& via);

// The existing folders of the known launchers, as final paths, in table order.
std::vector<LauncherLocation> knownLauncherLocations();
// Appends {final path of folder, kind} when the folder is named and exists.
void addLauncherLocation(std::vector<LauncherLocation>& list, const std::wstring& folder, const std::string& kind);

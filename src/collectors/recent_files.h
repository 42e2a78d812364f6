// The pieces of the recent-files phase: one finding per folder entry.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "foundation/finding.h"

struct ListedEntry;

// The longest Recent folder path listed. Every finding carries its path, so
// a folder moved to a path of 32,767 characters would make each of them
// about 100 KiB; the real one is some 70 characters long, and Windows' own
// shell needs it within MAX_PATH.
inline constexpr std::size_t recentFolderMaxChars = 260;

// The finding of one file entry of the Recent folder. Its evidence is filled
// but not marked present: rule application copies it into the finding of a
// matching rule and hashes the file there.
Finding recentFileFinding(const std::wstring& folder, const ListedEntry& entry);

struct PhaseResult;
// The Recent folder, as Windows locates it after checking that it is there
// (which touches the folder: it may be on a share that never answers, so it
// is asked on a worker); empty when it is not located. The folder is listed
// only when it is on a local disk.
using RecentFolderLocator = std::function<std::wstring()>;
std::wstring locateRecentFolder();
// collectRecentFiles with the locating passed in.
bool collectRecentFilesFrom(const RecentFolderLocator& locate, std::vector<Finding>& findings,
                            const std::function<bool()>& stop, const std::function<bool(const std::string&)>& flagged,
                            PhaseResult& result, std::size_t cap);

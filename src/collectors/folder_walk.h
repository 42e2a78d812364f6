// The folder walk the system-files phase falls back to and the
// temporary-files phase uses: every file name below a root, matched against
// the name rules as it is listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collectors/source_shares.h"
#include "foundation/finding.h"
#include "foundation/win_handles.h"
#include "rules/name_matching.h"

// What the walk does with one listed entry, from its attributes and, for a
// reparse point, its tag.
enum class WalkEntry { skip, enterFolder, file };
WalkEntry walkEntryOf(std::uint32_t attributes, std::uint32_t reparseTag);

// Folders deeper than this below the walk's root are not entered. No real
// folder nests this deep (Windows' own paths stop at about a tenth of it);
// a chain the player made deeper is listed this far, and the walk says it
// was cut short. Each level holds its folder open and one listing batch, so
// this also bounds what the walk holds: 257 handles and 4 MiB.
inline constexpr std::size_t walkDepthLimit = 256;
// Nor is a folder whose path would pass the longest path Windows accepts:
// nothing in it could be named, opened or hashed.
inline constexpr std::size_t walkPathLimit = 32767;

// Walks the tree below `root` depth first, entering each folder as its
// listing meets it (each folder is opened through the folder it is in),
// and matches every file name. Folders that are links (junctions, symbolic
// links) or whose listing lives in the cloud are not entered, cloud-backed
// folders that are present are; folders that cannot be opened are skipped,
// and so is a root that cannot be listed or is not on a local disk. Every
// open (of a folder, of a matched file for its hash) is made on a worker and
// waited for while `stop` allows (held_calls.h).
// `stop` is asked before each folder, before every entry of a listing ("."
// and ".." too) and before each matched file is hashed. Each match is put
// into `findings` (with `module`) as soon as it is met, then its file is
// hashed once for all its hits; a match met when the stop turned true keeps
// the size and time of its listing, without evidence, and one whose file's
// open was not answered in time says "time_spent" in its evidence. True when
// every folder was listed; false when the stop ended the walk or a folder was
// left out (for its depth or path length, or an open of it not answered in
// time), with everything found until then kept.
bool walkDirectory(const std::wstring& root, rules::NameMatcher& matcher, std::vector<Finding>& findings,
                   std::uint64_t& fileCount, const StopPredicate& stop, const std::string& module = "system_files",
                   std::size_t depthLimit = walkDepthLimit);
// The same below a root the caller opened for listing already (see
// openFolderWithin): `root` is its path.
bool walkOpenedDirectory(OwnedHandle rootFolder, const std::wstring& root, rules::NameMatcher& matcher,
                         std::vector<Finding>& findings, std::uint64_t& fileCount, const StopPredicate& stop,
                         const std::string& module = "system_files", std::size_t depthLimit = walkDepthLimit);

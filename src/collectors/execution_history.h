// The pieces of the execution-history phase: three records of programs that
// have run (Prefetch files, the Background Activity Moderator values and the
// user's UserAssist values), their parsers, and the matching of the entries
// against "exe_name" and "path_pattern" rules.
//
// The player owns these records and can plant tens of thousands of values
// with names of the registry's longest size, so nothing here keeps the
// entries: each source hands every entry to the phase as it reads it, the
// phase matches it at once and keeps only the count and the hits, and every
// loop over entries asks the stop predicate before each one.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/known_folders.h"
#include "collectors/phases.h"
#include "collectors/stop_latch.h"
#include "foundation/finding.h"
#include "rules/name_matching.h"
#include "rules/rule_set.h"

// One recorded execution.
struct ExecutionEntry {
  std::string source;     // "prefetch", "bam" or "userassist"
  std::string path;       // prefetch: the Prefetch file; otherwise the program
  std::string name;       // the executable name
  std::string lastRunAt;  // UTC timestamp, or empty when unknown
  std::string runCount;   // decimal; userassist only
  bool hasProgramPath = false;  // false when `path` is the Prefetch file
};

// One drive letter and the NT device it stands for.
struct DeviceMapping {
  std::string device;  // such as \Device\HarddiskVolume3
  std::string drive;   // such as C:
};

// The longest value name the registry stores, in UTF-16 units.
inline constexpr std::size_t longestValueName = 16383;
// The most data read of one registry value. Both records are far smaller
// (a BAM value is 24 bytes, a UserAssist one 72); the room above them lets a
// record that grows in a later Windows still be read. A larger value is not
// a record and is skipped: its data is never read.
inline constexpr std::size_t valueDataLimit = 1024;
// No path Windows can open is longer, in UTF-16 units; an entry whose path
// is longer (a UserAssist name behind a long known folder) is skipped.
inline constexpr std::size_t longestPath = 32767;

// Where a source hands each entry the moment it has read it, and what tells
// it to stop.
struct EntryFeed {
  std::function<void(const ExecutionEntry&)> take;
  // Asked before each Prefetch file, registry subkey and value; an empty
  // predicate never stops.
  StopPredicate stop;
  // Set once `stop` answered true: every later loop and source ends at once
  // without asking again.
  StopLatch latch;
  std::size_t taken = 0;  // entries handed to `take`
};

// True when a loop may read one more entry; false once the time is up.
bool nextEntryMayRun(EntryFeed& feed);
// Hands the entry over and counts it, unless its path is longer than
// `longestPath` (then it is no path and is dropped uncounted).
void takeEntry(EntryFeed& feed, const ExecutionEntry& entry);

// Hands its entries to the feed; returns an error text, empty when the
// source was read without error or was stopped. Entries handed over before an
// error count.
using ExecutionSourceReader = std::function<std::string(EntryFeed&)>;

struct ExecutionSource {
  std::string id;  // "prefetch", "bam" or "userassist"
  ExecutionSourceReader read;
};

// Runs one source unless the latch is (or now becomes) closed: the summary
// "<id> <count> entries" unless it failed without entries, then the error
// finding and the note "execution history <id>" when it failed. A source that
// the stop ended part way gets the summary of what it read,
// "<id> <count> entries cut short".
void runExecutionSource(const ExecutionSource& source, EntryFeed& feed, std::vector<Finding>& findings,
                        ExecutionHistoryResult& result);

// The phase over the given sources, in order: each source's summary and
// error findings, then the hits of every entry in the order read, and the
// notes "execution history" (the stop ended it) and "execution history
// matches capped" (a rule reached its cap).
void runExecutionHistory(const rules::RuleSet& ruleSet, const std::vector<ExecutionSource>& sources,
                         const StopPredicate& stop, std::vector<Finding>& findings, ExecutionHistoryResult& result);

// The executable name in a Prefetch file name ("<exe>-<8 hex digits>.pf"),
// letter case kept; empty when the name does not have that form.
std::string prefetchExeName(const std::string& fileName);
// True only when the prefetcher switch reads as REG_DWORD 0.
bool prefetcherDisabled();
// The Prefetch folder of the system's Windows folder (not of %SystemRoot%,
// which whoever starts us sets); empty when the Windows folder cannot be
// located, with the error still in GetLastError.
std::wstring prefetchFolder();
// Lists the Prefetch files of one folder; the error text says why nothing
// was found ("prefetch: disabled", "prefetch: no entries") or what failed.
std::string readPrefetch(const std::wstring& folder, bool disabled, EntryFeed& feed);

// Each walks one registry tree: the per-user subkeys of the BAM settings, or
// the Count keys of the UserAssist GUID subkeys.
std::string readBamEntries(HKEY root, const std::wstring& subkey, EntryFeed& feed);
// UserAssist paths that start with a known-folder id get that folder through
// `resolve` (resolveUserAssistFolder), asked once per id in one call.
std::string readUserAssist(HKEY root, const std::wstring& subkey, EntryFeed& feed,
                           const KnownFolderResolver& resolve = knownFolderPath);

// A BAM value: the name is the program's NT path, the data starts with the
// FILETIME of its last run. Empty for an empty name or fewer than 8 bytes.
std::optional<ExecutionEntry> parseBamValue(std::wstring_view name, const unsigned char* data, std::size_t size,
                                            const std::vector<DeviceMapping>& mappings);
// A UserAssist value: the ROT13 name of a program; the run count (u32 at 4)
// and the last run (FILETIME at 60) are read when there are 72 bytes or more.
// Empty for names that are not programs (empty, or "UEME_" counters).
std::optional<ExecutionEntry> parseUserAssistValue(std::wstring_view name, const unsigned char* data,
                                                   std::size_t size);
// Windows stores many UserAssist programs under the id of their known folder
// ("{1AC14E77-...}\cmd.exe"): the path gets the folder in its place, so path
// rules see and staff read a real path, and the name follows it. An unknown
// id keeps the stored text.
void resolveUserAssistFolder(ExecutionEntry& entry, const KnownFolderResolver& resolve);
// Swaps each ASCII letter with the one 13 places away; other bytes stay.
std::string rot13(std::string text);

// The NT device of every drive letter that has one, A: to Z:.
std::vector<DeviceMapping> dosDeviceMappings();
// The path on the first device that is a whole-component prefix of it,
// ignoring ASCII case, as a drive path; unchanged when none fits.
std::string ntToDosPath(const std::string& ntPath, const std::vector<DeviceMapping>& mappings);

// The rules of the phase and the findings of their hits so far, in the
// order the entries were matched. Each rule stops at its cap of hits, which
// bounds the findings whatever the records hold.
struct ExecutionMatches {
  rules::NameMatcher exeNames;
  rules::NameMatcher pathPatterns;
  std::vector<Finding> findings;
};
ExecutionMatches executionMatchers(const rules::RuleSet& ruleSet);
// One finding per rule hit: "exe_name" rules on the entry's name,
// "path_pattern" rules on its path when it holds a program path.
void matchExecutionEntry(ExecutionMatches& matches, const ExecutionEntry& entry);
// True when a rule reached its hit cap.
bool executionMatchesCapped(const ExecutionMatches& matches);

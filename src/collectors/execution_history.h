// The pieces of the execution-history phase: three records of programs that
// have run (Prefetch files, the Background Activity Moderator values and the
// user's UserAssist values), their parsers, and the matching of the entries
// against "exe_name" and "path_pattern" rules.
//
// The player owns these records and can plant tens of thousands of values
// with names of the registry's longest size, so nothing here keeps the
// entries: each source hands every entry to the phase as it reads it, the
// phase matches it at once, puts each hit straight into the findings list and
// keeps only the count, and every loop over entries asks the stop predicate
// before each one. Each source runs under its share of the phase's time, and
// each user's or GUID's key under its share of the source's, so a flood in
// one cannot keep the others from being read.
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
#include "collectors/source_shares.h"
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
  // The running source's stop, asked before each Prefetch file, registry
  // subkey and value; an empty predicate never stops. True once the source's
  // share is spent or the phase is over.
  StopPredicate stop;
  // The end of the running source's share and the clock (empty: the steady
  // clock): a registry source cuts its subkeys' shares from them.
  SteadyTime end = noShareEnd;
  std::function<SteadyTime()> now;
  // A subkey's own share ended its values part way.
  bool subkeyCutShort = false;
  // A call of the source (the Prefetch folder's open) was not answered in
  // time: the player can hold it up without bound.
  bool heldUp = false;
  std::size_t taken = 0;  // entries handed to `take`
};

// True when a loop may read one more entry of the running source.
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

// Runs the next source of `shares` unless the phase is over: its summary
// "<id> <count> entries" unless it failed without entries, then the error
// finding and the note "execution history <id>" when it failed. A source
// that its share, a subkey's share or the phase's stop ended part way gets
// the summary of what it read, "<id> <count> entries cut short"; true then.
bool runExecutionSource(const ExecutionSource& source, SourceShares& shares, EntryFeed& feed,
                        std::vector<Finding>& findings, ExecutionHistoryResult& result);

// The phase over the given sources, in order, each under its share of the
// time until `shareEnd` (read on `now`, empty: the steady clock): every
// source's hits as they are found, then its summary and error findings, and
// the notes "execution history" (a share or the stop ended a source, or a
// source did not run) and "execution history matches capped" (a rule reached
// its cap).
void runExecutionHistory(const rules::RuleSet& ruleSet, const std::vector<ExecutionSource>& sources,
                         const StopPredicate& stop, std::vector<Finding>& findings, ExecutionHistoryResult& result,
                         SteadyTime shareEnd = noShareEnd, std::function<SteadyTime()> now = {});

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
// the Count keys of the UserAssist GUID subkeys. Each subkey is read under
// its share of the source's time (the feed's stop and end); `firstSubkey`,
// when the tree has it, is read before all others: the running user's SID
// under BAM, the GUID of programs started from Explorer under UserAssist.
std::string readBamEntries(HKEY root, const std::wstring& subkey, EntryFeed& feed,
                           const std::wstring& firstSubkey = std::wstring());
// Where Windows records the programs a user started from Explorer; the other
// GUID holds shortcuts.
inline constexpr const wchar_t* userAssistProgramsGuid = L"{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}";
// UserAssist paths that start with a known-folder id get that folder through
// `resolve` (resolveUserAssistFolder), asked once per id in one call.
std::string readUserAssist(HKEY root, const std::wstring& subkey, EntryFeed& feed,
                           const KnownFolderResolver& resolve = knownFolderPath,
                           const std::wstring& firstSubkey = userAssistProgramsGuid);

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

// The rules of the phase. Each rule stops at its cap of hits, which bounds
// the findings whatever the records hold.
struct ExecutionMatches {
  rules::NameMatcher exeNames;
  rules::NameMatcher pathPatterns;
};
ExecutionMatches executionMatchers(const rules::RuleSet& ruleSet);
// Appends one finding per rule hit to `findings` as it is made: "exe_name"
// rules on the entry's name, "path_pattern" rules on its path when it holds
// a program path.
void matchExecutionEntry(ExecutionMatches& matches, const ExecutionEntry& entry, std::vector<Finding>& findings);
// True when a rule reached its hit cap.
bool executionMatchesCapped(const ExecutionMatches& matches);

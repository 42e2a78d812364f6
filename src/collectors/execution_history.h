// The pieces of the execution-history phase: three records of programs that
// have run (Prefetch files, the Background Activity Moderator values and the
// user's UserAssist values), their parsers, and the matching of the entries
// against "exe_name" and "path_pattern" rules.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collectors/known_folders.h"
#include "collectors/phases.h"
#include "collectors/stop_latch.h"
#include "foundation/finding.h"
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

// Appends entries to the phase's list; returns an error text, empty when the
// source was read without error. Entries appended before an error stay.
using ExecutionSourceReader = std::function<std::string()>;

// Runs one source unless the latch is (or now becomes) closed: the summary
// "<id> <count> entries" unless it failed without entries, then the error
// finding and the note "execution history <id>" when it failed. `entries` is
// the list the reader appends to.
void runExecutionSource(const std::string& sourceId, const ExecutionSourceReader& read, StopLatch& latch,
                        const StopPredicate& stop, const std::vector<ExecutionEntry>& entries,
                        std::vector<Finding>& findings, ExecutionHistoryResult& result);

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
std::string readPrefetch(const std::wstring& folder, bool disabled, std::vector<ExecutionEntry>& entries);

// Each walks one registry tree: the per-user subkeys of the BAM settings, or
// the Count keys of the UserAssist GUID subkeys.
std::string readBamEntries(HKEY root, const std::wstring& subkey, std::vector<ExecutionEntry>& entries);
// UserAssist paths that start with a known-folder id get that folder through
// `resolve` (resolveUserAssistFolder), asked once per id in one call.
std::string readUserAssist(HKEY root, const std::wstring& subkey, std::vector<ExecutionEntry>& entries,
                           const KnownFolderResolver& resolve = knownFolderPath);

// A BAM value: the name is the program's NT path, the data starts with the
// FILETIME of its last run. Empty for an empty name or fewer than 8 bytes.
std::optional<ExecutionEntry> parseBamValue(const std::wstring& name, const unsigned char* data, std::size_t size,
                                            const std::vector<DeviceMapping>& mappings);
// A UserAssist value: the ROT13 name of a program; the run count (u32 at 4)
// and the last run (FILETIME at 60) are read when there are 72 bytes or more.
// Empty for names that are not programs (empty, or "UEME_" counters).
std::optional<ExecutionEntry> parseUserAssistValue(const std::wstring& name, const unsigned char* data,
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

// One finding per rule hit: "exe_name" rules on every entry's name,
// "path_pattern" rules on the path of entries that hold a program path.
// `capped` is set when a rule reached its hit cap.
std::vector<Finding> matchExecutionHistory(const rules::RuleSet& ruleSet, const std::vector<ExecutionEntry>& entries,
                                           bool& capped);

// The pieces of the recycle-bin phase: the "$I" metadata records that
// Windows keeps for each deleted item, parsed and matched by item name. The
// deleted contents themselves are never opened. Each fixed drive is read
// under its share of the phase's time, and inside a drive each per-user
// folder under its share of the drive's, the running user's own first: a
// folder flooded with records cannot keep another user's from being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/phases.h"
#include "collectors/source_shares.h"
#include "foundation/finding.h"
#include "rules/name_matching.h"

// Larger record files are not read: a real one holds at most a path.
inline constexpr std::uint64_t recycleReadLimit = 131072;
// Item sizes above this are not exact in the API's JSON numbers.
inline constexpr std::uint64_t recycleMaxItemSize = 9007199254740992ull;  // 2^53

struct RecycleRecord {
  std::string path;  // cut to 1024 bytes
  std::string name;  // base name of the whole path, cut to 260 bytes
  std::uint64_t sizeBytes = 0;
  std::string deletedAt;  // never empty
};

// Which listed entries of a bin are taken. A per-user folder or a $I record
// that is a link (junction, symbolic link, mount point) names another place,
// which may be a share or a pipe that never answers: it is neither entered
// nor opened, like a folder whose listing lives in the cloud.
bool isRecycleUserFolder(std::uint32_t attributes, std::uint32_t reparseTag);
bool isRecycleRecordEntry(std::uint32_t attributes, std::uint32_t reparseTag);

// One record file of version 1 or 2; nothing when it is not acceptable
// (short, unknown version, oversized item, no path, no name, no time).
std::optional<RecycleRecord> parseRecycleRecord(const unsigned char* bytes, std::size_t count);

// What reading one drive's bin gave. The records themselves are handed on
// one by one and not kept: a bin holds as many as the player cares to make.
struct RecycleBinRead {
  std::uint64_t records = 0;     // accepted records
  std::uint64_t unreadable = 0;  // record files that could not be read or parsed
  std::string error;             // the error worth reporting, empty when none
  // The drive's or a per-user folder's share, or the phase's stop, ended
  // part of the reading.
  bool stopped = false;
};

// Takes each accepted record as soon as it is parsed.
using RecycleRecordSink = std::function<void(const RecycleRecord&)>;

// Reads the records of every per-user folder under `root` (such as
// C:\$Recycle.Bin), handing each accepted one to `onRecord`, as the running
// source of `drive`: the folder named `firstFolder` (the running user's SID;
// none when empty) first, with at most half of the drive's time, then every
// other per-user folder, each under its share of what is left. The stop of
// each is asked before each entry of the root and of the folder; a folder
// whose share is spent ends and the next one is read. A missing root is no
// error.
RecycleBinRead readRecycleBin(const std::wstring& root, const std::wstring& firstFolder, SourceShares& drive,
                              const RecycleRecordSink& onRecord);

// Appends the hit findings of one record, in hit order.
void appendRecycleHits(rules::NameMatcher& matcher, const RecycleRecord& record, std::vector<Finding>& findings);

// The findings and note of one drive whose bin has been read, after its
// hits: the summary ("cut short" when the reading was stopped), then its
// errors and its note.
void reportRecycleDrive(const std::string& label, const RecycleBinRead& read, std::vector<Finding>& findings,
                        PhaseResult& result);

// Reads and reports one drive's bin (`bin`, such as C:\$Recycle.Bin, under
// `label`, such as C:) as the running source of `drives`, each hit going
// into `findings` as it is found. True when a share or the stop cut it short.
bool scanRecycleBin(const std::string& label, const std::wstring& bin, const std::wstring& firstFolder,
                    rules::NameMatcher& matcher, std::vector<Finding>& findings, SourceShares& drives,
                    PhaseResult& result);

// One fixed drive's bin: its label (such as C:) and folder (such as
// C:\$Recycle.Bin).
struct RecycleDrive {
  std::string label;
  std::wstring bin;
};
// The bins of the given drive roots (such as C:\), in their order.
std::vector<RecycleDrive> recycleDrivesOf(const std::vector<std::wstring>& roots);
// The drive roots with the system drive's (`systemDrive`, such as C:) first
// and the others in their order: the user's own folders, where most deleted
// files come from, are on it.
std::vector<std::wstring> systemDriveFirst(std::vector<std::wstring> roots, const std::wstring& systemDrive);

// The phase over the given bins, each under its share of the time until
// `shareEnd` (read on `now`, empty: the steady clock), reading `firstFolder`
// first in each; the note "recycle bin" when a share or the stop cut a drive
// short or kept one from being read, then the capped note when the matcher
// dropped a hit.
void scanRecycleDrives(const std::vector<RecycleDrive>& drives, const std::wstring& firstFolder,
                       rules::NameMatcher& matcher, std::vector<Finding>& findings, const StopPredicate& stop,
                       PhaseResult& result, SteadyTime shareEnd = noShareEnd, std::function<SteadyTime()> now = {});

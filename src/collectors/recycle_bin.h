// The pieces of the recycle-bin phase: the "$I" metadata records that
// Windows keeps for each deleted item, parsed and matched by item name. The
// deleted contents themselves are never opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/phases.h"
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
  bool stopped = false;          // the stop predicate ended the reading
};

// Takes each accepted record as soon as it is parsed.
using RecycleRecordSink = std::function<void(const RecycleRecord&)>;

// Reads the records of every per-user folder under `root` (such as
// C:\$Recycle.Bin), handing each accepted one to `onRecord`. `stop` is asked
// before each entry of the root (but "." and "..") and each entry of a
// per-user folder; when it answers true the reading ends there. A missing
// root is no error.
RecycleBinRead readRecycleBin(const std::wstring& root, const StopPredicate& stop, const RecycleRecordSink& onRecord);

// Appends the hit findings of one record, in hit order.
void appendRecycleHits(rules::NameMatcher& matcher, const RecycleRecord& record, std::vector<Finding>& hits);

// The findings and note of one drive whose bin has been read: the summary
// ("cut short" when the reading was stopped), the drive's `hits`, then its
// errors and its note.
void reportRecycleDrive(const std::string& label, const RecycleBinRead& read, std::vector<Finding>& hits,
                        std::vector<Finding>& findings, PhaseResult& result);

// Reads and reports one drive's bin (`bin`, such as C:\$Recycle.Bin, under
// `label`, such as C:). False when the stop predicate ended it, after the
// note "recycle bin".
bool scanRecycleBin(const std::string& label, const std::wstring& bin, rules::NameMatcher& matcher,
                    std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result);

// The phase over the given drive roots (such as C:\), which must be fixed
// drives; ends with the capped note when the matcher dropped a hit.
void scanRecycleDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                       std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result);

// The pieces of the recycle-bin phase: the "$I" metadata records that
// Windows keeps for each deleted item, parsed and matched by item name. The
// deleted contents themselves are never opened.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One record file of version 1 or 2; nothing when it is not acceptable
// (short, unknown version, oversized item, no path, no name, no time).
std::optional<RecycleRecord> parseRecycleRecord(const unsigned char* bytes, std::size_t count);

// Reads the records of every per-user folder under `root` (such as
// C:\$Recycle.Bin). Record files that cannot be read or parsed are counted in
// `unreadable`. The result is the error worth reporting, empty when none: a
// missing root is none.
std::string readRecycleBin(const std::wstring& root, std::vector<RecycleRecord>& records, std::uint64_t& unreadable);

// The hit findings of the records of one drive, in record and hit order.
std::vector<Finding> recycleFindings(rules::NameMatcher& matcher, const std::vector<RecycleRecord>& records);

// The findings and note of one drive whose bin has been read.
void reportRecycleDrive(const std::string& label, const std::string& error, const std::vector<RecycleRecord>& records,
                        std::uint64_t unreadable, rules::NameMatcher& matcher, std::vector<Finding>& findings,
                        PhaseResult& result);

// The phase over the given drive roots (such as C:\), which must be fixed
// drives; ends with the capped note when the matcher dropped a hit.
void scanRecycleDrives(const std::vector<std::wstring>& roots, rules::NameMatcher& matcher,
                       std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result);

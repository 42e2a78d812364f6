// The fixed shapes of a finding, shared by every collection phase.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/file_paths.h"
#include "foundation/finding.h"
#include "rules/name_matching.h"

struct _FILETIME;

// The parts of a phase that did not finish, in the order they happened.
struct PhaseResult {
  std::vector<std::string> notes;
};

inline constexpr std::size_t maxDetailBytes = 4096;

// An ordinary collected item: severity "clean", observed now.
Finding makeFinding(const std::string& module, const std::string& detail, const std::string& matchKey);
// A source that could not be read: severity "review".
Finding makeErrorFinding(const std::string& module, const std::string& error);
// A file that a rule matched. The detail is taken as given: callers cut it.
Finding makeSystemFileFinding(const std::string& detail, const rules::RuleHit& hit);

// Fills the file form of `evidence` and marks it present. Hashes the file,
// unless `attributes` (as the folder listing gave them) mark a cloud file;
// under a HashMemoScope a file already hashed is not read again. The file is
// opened on a worker, waited for while `stop` allows (sha256FileWithin).
// A zero creation time means unknown and leaves `createdAt` empty.
void fillFileRecord(Evidence& evidence, const std::wstring& fullPath, const std::wstring& fileName,
                    std::uint64_t sizeBytes, const _FILETIME& lastWrite, const _FILETIME& creation,
                    std::uint32_t attributes = attributesUnknown, const std::function<bool()>& stop = {});

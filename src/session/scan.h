// One claimed session from start to end: rules, phases, upload, completion.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/finding.h"
#include "session/claim.h"
#include "session/http_client.h"

namespace net {

enum class Stage : int { preparing = 0, working = 1, finishing = 2 };

enum class ScanResult : int {
  complete = 0,
  sessionClosed = 1,
  cancelled = 2,
  rulesInvalid = 3,
  rulesUnknownKey = 4,
  rulesExpired = 5,
  failed = 6,
};

struct ScanCallbacks {
  std::function<bool()> cancelled;                // may be empty: never cancelled
  std::function<void(double, Stage)> progress;    // must be set
  std::function<void(int)> sleep;                 // must be set; milliseconds
};

inline constexpr std::chrono::seconds scanBudget{240};
inline constexpr int retryDelay = 2000;  // milliseconds before a retry
inline constexpr std::size_t maxBatchFindings = 500;
inline constexpr std::size_t maxBatchBytes = 3145728;

ScanResult scan(http::Client& client, const Session& session, const ScanCallbacks& callbacks);

// The same scan under another time budget, so tests need not wait minutes.
ScanResult scanWithin(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                      std::chrono::steady_clock::duration budget);

namespace apiPaths {
inline constexpr const wchar_t* rules = L"/v1/rules";
std::wstring findings(const Session& session);
std::wstring complete(const Session& session);
}  // namespace apiPaths

// Uploads the findings in batches until all are accepted, the server wants
// no more ("findings_limit"), or the deadline passes (note "upload").
// `complete` means "go on to the completion call".
ScanResult uploadFindings(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                          const std::vector<Finding>& findings, std::chrono::steady_clock::time_point deadline,
                          std::vector<std::string>& incompletePhases);

// One upload body: consecutive findings from `first`, at most 500 and at most
// 3 MiB, except that the first finding always travels, however large.
struct FindingsBatch {
  std::string body;
  std::size_t count = 0;
};
FindingsBatch buildBatch(const std::vector<Finding>& findings, std::size_t first);

// The batches of one upload, built in order so that each finding's object is
// written once: a batch sent again after a failure keeps its bytes, and the
// object that did not fit one batch opens the next.
struct BatchWriter {
  FindingsBatch batch;               // the batch built last
  std::size_t batchFirst = SIZE_MAX;  // index of its first finding; none yet
  std::string carried;               // object of findings[batchFirst + batch.count], when written
};
// The batch that starts at `first`, the same bytes as buildBatch gives.
const FindingsBatch& batchAt(BatchWriter& writer, const std::vector<Finding>& findings, std::size_t first);

}  // namespace net

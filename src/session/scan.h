// One claimed session from start to end: rules, phases, upload, completion.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collectors/phases.h"
#include "foundation/finding.h"
#include "foundation/memory_budget.h"
#include "rules/rule_set.h"
#include "session/answers.h"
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
  // The session was completed, but not every finding was accepted (the
  // time ran out, the server refused a batch or wanted no more): the staff
  // were told, the player must not read that the results were sent.
  completeUnsent = 7,
};

struct ScanCallbacks {
  std::function<bool()> cancelled;                // may be empty: never cancelled
  std::function<void(double, Stage)> progress;    // must be set
  std::function<void(int)> sleep;                 // must be set; milliseconds
};

inline constexpr std::chrono::seconds scanBudget{240};
// The end of the budget that collection leaves to the upload and the
// completion: the phases see their stop predicate turn true this long before
// the scan's deadline, so a scan cut short still sends what it found.
inline constexpr std::chrono::seconds uploadReserve{30};
// The end of the budget kept for the completion: no findings batch is
// started, or waited for, later than this before the deadline, so the staff
// are told how the scan ended while time remains. (A tenth of 30 s is
// plenty for one small body; a completion not answered by then is still
// asked again until the deadline.)
inline constexpr std::chrono::seconds completionReserve{10};
// Every upload and completion request ends by its deadline, except the first
// upload attempt and the first completion attempt: each is made even when
// its deadline has passed, and may take this long when less time is left.
// So a scan ends at most twice this long after its deadline.
inline constexpr std::chrono::seconds requestGrace{10};
inline constexpr std::size_t maxBatchFindings = 500;
// The bytes of one batch body: far below the 3 MiB a server takes, so that
// a request that stalls costs at most its allowance, 30 s + 32 s at the
// slowest uplink, and a retry can follow well inside the budget.
inline constexpr std::size_t maxBatchBytes = 65536;
inline constexpr std::size_t serverBatchBytes = 3145728;
static_assert(maxBatchBytes <= serverBatchBytes, "a batch must stay within what the server takes");
// The requests alive at once: the one running and those given up on (an
// essential one opens beside two more), each with its body and its answer,
// and those left reading an answer whose status line came, which end at
// their next read (one read's time-out after the half second they were
// waited for, so one a half second at most: 20 of them, each with its body).
static_assert((http::maxAbandonedRequests + http::essentialReserve + 1) * (maxBatchBytes + http::maxResponseBytes) +
                      (http::answerReadTimeout / http::statusBodyGrace) * maxBatchBytes <=
                  budget::requestsBytes,
              "the requests alive at once are in the memory budget");

// What a collection phase is handed when it runs.
struct PhaseContext {
  const rules::RuleSet& ruleSet;
  std::vector<Finding>& findings;    // the list it appends to
  const StopPredicate& stop;         // true once the phase's share of the collection time is spent or the scan was cancelled
  std::vector<std::string>& notes;   // its incomplete-phase notes, in order
  // When the phase's share ends (the time `stop` turns true at unless the
  // scan is cancelled first): what the phase cuts its sources' shares from.
  std::chrono::steady_clock::time_point shareEnd = std::chrono::steady_clock::time_point::max();
};

// One step of the collection. A phase that is not started because the
// collection time is spent, or that ends in an exception, is listed under
// `note`; the exception also becomes a "review" finding of `module`.
struct ScanPhase {
  double fraction = 0;       // progress reported before it
  std::string module;        // phase id
  std::string note;          // its incomplete-phase note
  bool early = false;        // its findings feed rule application
  std::function<void(PhaseContext&)> run;
};

// The phases of every scan, in their fixed order.
std::vector<ScanPhase> scanPhases();

ScanResult scan(http::Client& client, const Session& session, const ScanCallbacks& callbacks);

// The same scan under another time budget, so tests need not wait minutes;
// an eighth of it (as 30 s is of 240 s) is kept for upload and completion,
// and a third of that (as 10 s is of 30 s) for the completion alone.
ScanResult scanWithin(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                      std::chrono::steady_clock::duration budget);

// The scan with the given phases: collection ends `reserve` before the
// budget, the upload a third of `reserve` before it, and the completion uses
// the whole budget. Never throws: anything unexpected outside a phase ends
// as `failed`.
ScanResult scanWith(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                    const std::vector<ScanPhase>& phases, std::chrono::steady_clock::duration budget,
                    std::chrono::steady_clock::duration reserve);

// Upload order: the rule matches (findings with a rule id) first, by
// severity ("high", "medium", "low", then any other), then the rest, each
// group in the order it was found. Whatever a cut upload loses (deadline,
// "findings_limit") is then never a rule match while one is left unsent, and
// decoys planted for low-severity rules cannot push a high one out.
// The findings of a scan, in the order they are uploaded, where they lie in
// the phases' lists: ordering them as pointers moves nothing, where moving
// the findings themselves into one list would hold their 760-byte records
// twice over at once.
using FindingOrder = std::vector<const Finding*>;
void putRuleMatchesFirst(FindingOrder& order);
// Each finding of one list, in its order.
FindingOrder orderOf(const std::vector<Finding>& findings);

// When a phase that starts at `now` must stop: an equal part of the
// collection time left for it and each phase after it, so one flooded phase
// cannot keep the later ones from running. Time a phase leaves unused goes to
// the phases after it; the last phase gets all that is left. Never later than
// `collectionEnd`.
std::chrono::steady_clock::time_point phaseShareEnd(std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::time_point collectionEnd,
                                                    std::size_t phasesLeft);

namespace apiPaths {
inline constexpr const wchar_t* rules = L"/v1/rules";
std::wstring findings(const Session& session);
std::wstring complete(const Session& session);
}  // namespace apiPaths

// Uploads the findings in batches until all are accepted, the server wants
// no more ("findings_limit"), refuses a batch or `uploadEnd` passes (the last
// two with the note "upload"). A batch answered 2xx is accepted whatever
// its body does and never sent again; no answer, 408, 429 and 5xx are asked
// again after `retryWait`, unless that wait would pass `uploadEnd`. The
// first attempt is always made, with at least `requestGrace`; no other
// request runs past `uploadEnd`.
// `complete`: every finding was accepted; `completeUnsent`: not every one
// was; both mean "go on to the completion". Otherwise `sessionClosed` or
// `cancelled`.
ScanResult uploadFindings(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                          const FindingOrder& findings, std::chrono::steady_clock::time_point uploadEnd,
                          std::vector<std::string>& incompletePhases);

// Sends the completion body until it is answered 2xx (`complete`) or 410
// (`sessionClosed`), asking again after `retryWait` while that ends before
// `deadline` (else `failed`). The first attempt is always made, with at
// least `requestGrace`, and is opened even beside given-up requests.
ScanResult completeSession(http::Client& client, const Session& session, const ScanCallbacks& callbacks,
                           const std::string& body, std::chrono::steady_clock::time_point deadline);

// One upload body: consecutive findings from `first`, at most 500 and at most
// 64 KiB, except that the first finding always travels, however large.
struct FindingsBatch {
  std::string body;
  std::size_t count = 0;
};
FindingsBatch buildBatch(const FindingOrder& findings, std::size_t first);

// The batches of one upload, built in order so that each finding's object is
// written once: a batch sent again after a failure keeps its bytes, and the
// object that did not fit one batch opens the next.
struct BatchWriter {
  FindingsBatch batch;               // the batch built last
  std::size_t batchFirst = SIZE_MAX;  // index of its first finding; none yet
  std::string carried;               // object of findings[batchFirst + batch.count], when written
};
// The batch that starts at `first`, the same bytes as buildBatch gives.
const FindingsBatch& batchAt(BatchWriter& writer, const FindingOrder& findings, std::size_t first);

}  // namespace net

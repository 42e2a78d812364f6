// What both interfaces tell the player about the road of a session: the
// number of code attempts, the stage labels, the texts of every way a session
// can end well, and the message and exit code of every way it can fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "session/claim.h"
#include "session/scan.h"
#include "ui/text_tables.h"

namespace ui {

inline constexpr int maxClaimAttempts = 3;

// The ten "what this reads" lines, in the order they are shown.
std::array<const char*, 10> readsLines(const Text& text);

// The label of a `net::Stage` value; any value but 0 and 2 reads "working".
const char* stageLabel(const Text& text, int stage);

// The message of a claim that failed for good (not ok, not an invalid code).
const char* claimFailureMessage(const Text& text, net::ClaimStatus status);

// How a session that ended well ended; each is exit code 0.
enum class Outcome : std::uint8_t { complete = 0, sessionClosed = 1, completeUnsent = 2 };

// The outcome of a scan result; empty for a result that is a failure.
std::optional<Outcome> scanOutcome(net::ScanResult result);

// The title and the body the player reads for an outcome. Only `complete`
// says that the results were sent: a session closed by the staff may have
// been closed before every finding arrived.
struct OutcomeTexts {
  const char* title;
  const char* body;
};
OutcomeTexts outcomeTexts(const Text& text, Outcome outcome);

// The message and exit code of a scan result that has no outcome.
struct ScanFailure {
  const char* message;
  int exitCode;
};
ScanFailure scanFailure(const Text& text, net::ScanResult result);

}  // namespace ui

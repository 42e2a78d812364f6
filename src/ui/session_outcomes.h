// What both interfaces tell the player about the road of a session: the
// number of code attempts, the stage labels, and the message and exit code of
// every way a session can fail.
#pragma once

#include <array>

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

// The message and exit code of a scan result other than complete and closed.
struct ScanFailure {
  const char* message;
  int exitCode;
};
ScanFailure scanFailure(const Text& text, net::ScanResult result);

}  // namespace ui

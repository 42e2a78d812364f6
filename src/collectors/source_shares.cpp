/*
 * Cuts a phase's time into per-source shares and answers each source's stop checks. `shareSources`
 * sets up the shared state, `startSource` must run before each source to count it and cut its end,
 * and `sourceOver` (or `sourceStopOf`'s predicate) is asked per entry. Once the phase's stop
 * answers true it is remembered, so later sources are skipped without asking again.
 */
#include "collectors/source_shares.h"

#include <utility>

namespace {

SteadyTime timeNow(const SourceShares& shares) {
  return shares.now ? shares.now() : std::chrono::steady_clock::now();
}

// The phase's stop, asked at most until it first answers true.
bool phaseStopped(SourceShares& shares) {
  if (shares.phaseOver) return true;
  if (shares.phaseStop != nullptr && *shares.phaseStop && (*shares.phaseStop)()) shares.phaseOver = true;
  return shares.phaseOver;
}

}  // namespace

SteadyTime shareEnd(SteadyTime now, SteadyTime end, std::size_t sharesLeft) {
  if (now >= end || sharesLeft <= 1) return end;
  // With 3 shares left, now 0 s and end 90 s, this share ends at 30 s; if it finishes at 10 s, the
  // next ends at 10 + 80 / 2 = 50 s.
  return now + (end - now) / static_cast<SteadyTime::rep>(sharesLeft);
}

SourceShares shareSources(const StopPredicate& phaseStop, SteadyTime phaseEnd, std::size_t sources,
                          std::function<SteadyTime()> now) {
  SourceShares shares;
  shares.phaseStop = &phaseStop;
  shares.phaseEnd = phaseEnd;
  shares.sourcesLeft = sources;
  shares.now = std::move(now);
  return shares;
}

bool startSource(SourceShares& shares) {
  // Taken before the decrement so the running source counts itself; past the given count it stays
  // 0, and the share runs to the phase's end.
  const std::size_t left = shares.sourcesLeft;
  if (shares.sourcesLeft > 0) --shares.sourcesLeft;
  shares.shareSpent = false;
  if (phaseStopped(shares)) return false;
  shares.sourceEnd = shares.phaseEnd == noShareEnd ? noShareEnd : shareEnd(timeNow(shares), shares.phaseEnd, left);
  return true;
}

bool sourceOver(SourceShares& shares) {
  if (phaseStopped(shares)) return true;
  if (shares.shareSpent) return true;
  if (shares.sourceEnd != noShareEnd && timeNow(shares) >= shares.sourceEnd) {
    shares.shareSpent = true;
    shares.anyShareSpent = true;
  }
  return shares.shareSpent;
}

StopPredicate sourceStopOf(SourceShares& shares) {
  return [&shares] { return sourceOver(shares); };
}

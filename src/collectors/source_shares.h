// How a phase hands its time to the sources it reads (Prefetch, BAM and
// UserAssist; each drive; each temp root; a game folder's mods; ...): each
// source may run until an equal part of what is left of the phase's time,
// counting itself and every source still to come, so a flooded source cannot
// keep the sources after it from being read. Time a source leaves unused
// goes to the sources after it; the last one gets all that is left. A source
// can itself be read as a phase of sources: its stop predicate and the end
// of its share are what its own shares are cut from.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>


// True once the phase (or the source) that asks must stop: its share of the
// scan's time is spent, or the scan was cancelled.
using StopPredicate = std::function<bool()>;

using SteadyTime = std::chrono::steady_clock::time_point;
// A phase without an end of its own: only its stop predicate ends it.
inline constexpr SteadyTime noShareEnd = SteadyTime::max();

// When a share that starts at `now` ends: an equal part of the time left
// until `end` for it and each share after it, never later than `end`. The
// rule the scan driver cuts the phases' shares by, and the phases their
// sources'.
SteadyTime shareEnd(SteadyTime now, SteadyTime end, std::size_t sharesLeft);

struct SourceShares {
  // The phase's own stop: its share of the scan spent, or the cancel.
  const StopPredicate* phaseStop = nullptr;
  SteadyTime phaseEnd = noShareEnd;
  std::size_t sourcesLeft = 0;  // the running source included
  // The clock; empty means the steady clock. Tests pass their own.
  std::function<SteadyTime()> now;
  SteadyTime sourceEnd = noShareEnd;  // end of the running source's share
  // The phase's stop answered true: no later source runs, nothing asks again.
  bool phaseOver = false;
  // The running source was stopped by the end of its own share.
  bool shareSpent = false;
  // Some source of the phase was stopped by its share; never cleared.
  bool anyShareSpent = false;
};

// The shares of `sources` sources of a phase that must stop on `phaseStop`
// (held by reference: it must outlive the shares) and by `phaseEnd`.
SourceShares shareSources(const StopPredicate& phaseStop, SteadyTime phaseEnd, std::size_t sources,
                          std::function<SteadyTime()> now = {});

// Starts the next source and cuts its share. False when the phase is over:
// the source (and every later one) is skipped, and it is counted as run.
bool startSource(SourceShares& shares);

// What the running source asks before each entry: true once the phase is
// over or the source's share is spent. A spent share ends only this source;
// the next `startSource` cuts the next one.
bool sourceOver(SourceShares& shares);

// `sourceOver` as a stop predicate, for the readers that take one; it holds
// `shares` by reference.
StopPredicate sourceStopOf(SourceShares& shares);

// True when the source that ran last did not end by itself: the phase's stop
// or its own share ended it. Phases add their "cut short" texts and notes
// from this, whichever of the two ended it.
inline bool sourceCutShort(const SourceShares& shares) { return shares.phaseOver || shares.shareSpent; }

// The time budget check of phases that read several independent sources:
// each source asks once before it starts, and the first "stop" closes the
// latch for every later source without asking again. Inside a source, the
// loops over entries ask the stop predicate per entry and close the latch
// when it answers true, so a source stopped part way keeps what it read and
// no later source starts.
#pragma once

#include "collectors/phases.h"

struct StopLatch {
  bool stopped = false;
};

// True when the next source may start.
inline bool nextSourceMayRun(StopLatch& latch, const StopPredicate& stop) {
  if (latch.stopped) return false;
  // No predicate means no budget: nothing ever stops the phase.
  if (stop && stop()) {
    latch.stopped = true;
    return false;
  }
  return true;
}

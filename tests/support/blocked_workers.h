// Waiting, in tests, for the calls given up on to return.
#pragma once

#include <windows.h>

#include <cstddef>

#include "foundation/worker_lane.h"

namespace test_files {

// Waits (up to 5 s) until no more than `count` workers given up on are
// blocked: a test that counts its own must first let the ones of earlier
// tests, whose calls return a moment later, end. True when it came to that.
inline bool settleBlockedWorkers(std::size_t count = 0) {
  for (int i = 0; i < 500 && blockedWorkers() > count; ++i) Sleep(10);
  return blockedWorkers() <= count;
}

}  // namespace test_files

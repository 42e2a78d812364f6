// Calls held up as the player would hold them (a WMI service that never
// answers, a share that never answers), and waiting, in tests, for the ones
// given up on to return.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "foundation/worker_lane.h"

namespace test_files {

// Holds every call that waits on it until the test opens it. Shared (by a
// shared_ptr) with the calls, which may outlive the test's frame.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> entered{0};  // calls that came to wait on it

  void wait() {
    ++entered;
    std::unique_lock<std::mutex> held(lock);
    opened.wait(held, [this] { return open; });
  }
  void release() {
    {
      const std::lock_guard<std::mutex> held(lock);
      open = true;
    }
    opened.notify_all();
  }
};

// Waits (up to 5 s) until no more than `count` workers given up on are
// blocked: a test that counts its own must first let the ones of earlier
// tests, whose calls return a moment later, end. True when it came to that.
inline bool settleBlockedWorkers(std::size_t count = 0) {
  for (int i = 0; i < 500 && blockedWorkers() > count; ++i) Sleep(10);
  return blockedWorkers() <= count;
}

}  // namespace test_files

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/worker_lane.h"
#include "support/blocked_workers.h"

namespace {

TEST(WorkerLane, CallsRunOneAfterTheOtherOnOneThread) {
  WorkerLane lane;
  std::vector<DWORD> threads;
  for (int i = 0; i < 3; ++i) {
    const std::optional<DWORD> thread =
        resultOnLane<DWORD>(lane, [] { return GetCurrentThreadId(); }, [] { return false; });
    ASSERT_TRUE(thread.has_value());
    threads.push_back(*thread);
  }
  EXPECT_NE(threads[0], GetCurrentThreadId());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);

  // An exception ends the call without an answer; the lane goes on.
  EXPECT_FALSE(resultOnLane<int>(lane, []() -> int { throw std::runtime_error("x"); }, nullptr).has_value());
  EXPECT_EQ(resultOnLane<int>(lane, [] { return 7; }, nullptr), std::optional<int>(7));
}

// What a call hands over piece by piece is seen by the waiter's poll as it
// comes, and all of it once more after the call returned.
TEST(WorkerLane, ThePollSeesWhatTheCallHandsOver) {
  WorkerLane lane;
  const auto handed = std::make_shared<std::atomic<int>>(0);
  int seen = 0;
  int polls = 0;
  const LaneEnd end = runOnLane(
      lane,
      [handed](const LaneSignal& signal) {
        for (int i = 0; i < 5; ++i) {
          ++*handed;
          wakeWaiter(signal);
          Sleep(5);
        }
      },
      [&] {
        ++polls;
        seen = *handed;
        return false;
      });
  EXPECT_EQ(end, LaneEnd::finished);
  EXPECT_EQ(seen, 5);
  EXPECT_GE(polls, 2);
}

// A call that never returns is given up on at the stop: the waiter goes on,
// the next call gets a thread of its own, and past maxBlockedWorkers blocked
// ones nothing new is started until they return.
TEST(WorkerLane, ACallThatNeverReturnsIsGivenUpAndTheBlockedOnesAreBounded) {
  ASSERT_TRUE(test_files::settleBlockedWorkers());
  const auto gate = std::make_shared<test_files::Gate>();
  WorkerLane lane;
  std::vector<DWORD> threads;
  for (std::size_t i = 0; i < maxBlockedWorkers; ++i) {
    auto thread = std::make_shared<std::atomic<DWORD>>(0);
    const auto start = std::chrono::steady_clock::now();
    const LaneEnd end = callOnLane(
        lane,
        [gate, thread] {
          *thread = GetCurrentThreadId();
          gate->wait();
        },
        [start] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50); });
    EXPECT_EQ(end, LaneEnd::stopped) << i;
    EXPECT_EQ(blockedWorkers(), i + 1);
    for (int wait = 0; wait < 100 && *thread == 0; ++wait) Sleep(10);
    threads.push_back(*thread);
  }
  for (std::size_t i = 1; i < threads.size(); ++i) EXPECT_NE(threads[i], threads[i - 1]);
  bool called = false;
  EXPECT_EQ(callOnLane(lane, [&called] { called = true; }, nullptr), LaneEnd::refused);
  EXPECT_FALSE(called);

  gate->release();
  EXPECT_TRUE(test_files::settleBlockedWorkers());
  EXPECT_EQ(resultOnLane<int>(lane, [] { return 1; }, nullptr), std::optional<int>(1));
}

}  // namespace

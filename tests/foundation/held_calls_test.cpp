#include "foundation/held_calls.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/worker_lane.h"
#include "support/blocked_workers.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Each test holds the calls on L"held" (as the player holds an open) until
// it ends: its gate is opened then, and the workers given up on are waited
// for, so that none is still blocked when the next test counts them.
class HeldCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test_files::settleBlockedWorkers()); }
  void TearDown() override {
    gate_->release();
    EXPECT_TRUE(test_files::settleBlockedWorkers());
  }

  // Shared with the workers, which may outlive the test's frame.
  const std::shared_ptr<test_files::Gate> gate_ = std::make_shared<test_files::Gate>();
  const std::shared_ptr<std::atomic<int>> delayed_ = std::make_shared<std::atomic<int>>(0);
  // Holds every call on L"held" at the gate; counts every call it sees.
  const HeldCallDelay delay_{[gate = gate_, delayed = delayed_](const std::wstring& path) {
    ++*delayed;
    if (path == L"held") gate->wait();
  }};

  // Waits (up to 2 s) until `count` calls have come to the gate.
  bool atGate(int count) const {
    for (int i = 0; i < 200 && gate_->entered < count; ++i) Sleep(10);
    return gate_->entered >= count;
  }
};

TEST_F(HeldCalls, AQuickCallReturnsItsResultFromItsWorker) {
  const std::optional<DWORD> thread =
      callWithin<DWORD>(L"quick", [] { return GetCurrentThreadId(); }, [] { return false; });
  ASSERT_TRUE(thread.has_value());
  EXPECT_NE(*thread, GetCurrentThreadId()) << "made on the worker, not on the caller's thread";
  // The next call is made on the same worker; a missing stop is no stop.
  EXPECT_EQ(callWithin<DWORD>(L"quick", [] { return GetCurrentThreadId(); }, nullptr), thread);
  EXPECT_EQ(callWithin<std::string>(L"quick", [] { return std::string("answer"); }, nullptr),
            std::optional<std::string>("answer"));
  bool ran = false;
  EXPECT_TRUE(runHeldCall(L"quick", [&ran] { ran = true; }, nullptr));
  EXPECT_TRUE(ran);
  EXPECT_EQ(*delayed_, 4) << "the test's delay runs before every call";
  EXPECT_EQ(blockedWorkers(), 0u);
}

// A held call is given up once the caller's stop turns true: the caller is
// back within a slice or two of the stop, the worker stays blocked (and
// counted) until its call returns, and the next call gets a worker of its
// own.
TEST_F(HeldCalls, AHeldCallIsGivenUpWhenTheStopTurnsTrue) {
  const auto start = Clock::now();
  Clock::time_point stoppedAt{};
  const std::function<bool()> stop = [&] {
    if (since(start) < milliseconds(300)) return false;
    if (stoppedAt == Clock::time_point{}) stoppedAt = Clock::now();
    return true;
  };
  const auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(runHeldCall(L"held", [ran] { *ran = true; }, stop));
  const auto back = Clock::now();
  ASSERT_NE(stoppedAt, Clock::time_point{}) << "the stop was asked";
  EXPECT_GE(since(start), milliseconds(300));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(back - stoppedAt), milliseconds(150));
  EXPECT_TRUE(atGate(1));
  EXPECT_EQ(blockedWorkers(), 1u);

  // callWithin says the same with no result; another path still answers.
  const auto again = Clock::now();
  EXPECT_EQ(callWithin<int>(L"held", [] { return 1; }, [gate = gate_] { return gate->entered >= 2; }),
            std::nullopt);
  EXPECT_LT(since(again), milliseconds(1000));
  EXPECT_EQ(callWithin<int>(L"other", [] { return 2; }, nullptr), std::optional<int>(2));
  EXPECT_EQ(blockedWorkers(), 2u);

  // Released, the given-up calls end by themselves: made late, for nobody.
  EXPECT_FALSE(*ran);
  gate_->release();
  EXPECT_TRUE(test_files::settleBlockedWorkers());
  EXPECT_TRUE(*ran);
}

// With a stop that never turns true (or none), a held call is waited for
// heldCallLimit and no longer.
TEST_F(HeldCalls, AHeldCallIsGivenUpAtTheLimitWhateverTheStopSays) {
  int asks = 0;
  const std::function<bool()> never = [&asks] {
    ++asks;
    return false;
  };
  for (const std::function<bool()>* stop : {&never, static_cast<const std::function<bool()>*>(nullptr)}) {
    const auto start = Clock::now();
    const bool answered = stop != nullptr ? runHeldCall(L"held", [] {}, *stop) : runHeldCall(L"held", [] {}, nullptr);
    const milliseconds took = since(start);
    EXPECT_FALSE(answered);
    EXPECT_GE(took, heldCallLimit);
    EXPECT_LT(took, heldCallLimit + milliseconds(500));
  }
  EXPECT_GT(asks, 10) << "the stop is asked between slices all the while";
  EXPECT_EQ(blockedWorkers(), 2u);
}

// A stop that fails gives the call up and its exception goes on to the
// caller; the worker is left blocked, counted, like any given up on.
TEST_F(HeldCalls, AStopThatThrowsGivesTheCallUpAndTheCallerGetsItsException) {
  // Fails once the `count`th held call has come to the gate.
  const auto failingFrom = [gate = gate_](int count) -> std::function<bool()> {
    return [gate, count]() -> bool {
      if (gate->entered >= count) throw std::runtime_error("the stop failed");
      return false;
    };
  };
  const auto start = Clock::now();
  EXPECT_THROW(runHeldCall(L"held", [] {}, failingFrom(1)), std::runtime_error);
  EXPECT_THROW(callWithin<int>(L"held", [] { return 1; }, failingFrom(2)), std::runtime_error);
  EXPECT_LT(since(start), milliseconds(1000));
  EXPECT_EQ(gate_->entered, 2);
  EXPECT_EQ(blockedWorkers(), 2u);
  EXPECT_EQ(callWithin<int>(L"quick", [] { return 3; }, nullptr), std::optional<int>(3));
}

// Past maxBlockedWorkers calls held in the process, a new call is not made
// at all (not even the test's delay runs for it) and is not answered; once
// the held ones return, calls are made again.
TEST_F(HeldCalls, PastTheMostBlockedWorkersACallIsNotMadeUntilTheyReturn) {
  for (std::size_t i = 0; i < maxBlockedWorkers; ++i) {
    // Given up once it is held.
    const int held = static_cast<int>(i) + 1;
    EXPECT_FALSE(runHeldCall(L"held", [] {}, [gate = gate_, held] { return gate->entered >= held; })) << i;
  }
  ASSERT_TRUE(atGate(static_cast<int>(maxBlockedWorkers)));
  EXPECT_EQ(blockedWorkers(), maxBlockedWorkers);

  const int delayedBefore = *delayed_;
  const auto made = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  EXPECT_FALSE(runHeldCall(L"quick", [made] { *made = true; }, nullptr));
  EXPECT_EQ(callWithin<int>(L"quick", [made] { return *made = true, 1; }, nullptr), std::nullopt);
  EXPECT_LT(since(start), milliseconds(100)) << "refused at once, not waited for";
  Sleep(50);
  EXPECT_FALSE(*made) << "the refused call's body never ran";
  EXPECT_EQ(*delayed_, delayedBefore);

  gate_->release();
  ASSERT_TRUE(test_files::settleBlockedWorkers());
  EXPECT_EQ(callWithin<int>(L"quick", [made] { return *made = true, 4; }, nullptr), std::optional<int>(4));
  EXPECT_TRUE(*made);
}

}  // namespace

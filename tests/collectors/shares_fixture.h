// What the tests of phases that cut their time into source shares use: a
// clock of their own, and one source started alone.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "collectors/source_shares.h"

namespace shares_fixture {

// A clock that moves only when a test moves it.
struct FakeClock {
  SteadyTime time{};
  std::function<SteadyTime()> reading() {
    return [this] { return time; };
  }
};

// The running source of a phase of one source that `phaseStop` ends, with
// no other end unless one is given: what a reader of one source is handed.
struct OneSource {
  explicit OneSource(StopPredicate phaseStop = [] { return false; }, SteadyTime end = noShareEnd,
                     std::function<SteadyTime()> now = {})
      : stop(std::move(phaseStop)), shares(shareSources(stop, end, 1, std::move(now))) {
    startSource(shares);
  }
  OneSource(const OneSource&) = delete;
  OneSource& operator=(const OneSource&) = delete;
  const StopPredicate stop;
  SourceShares shares;
};

}  // namespace shares_fixture

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collectors/shares_fixture.h"
#include "collectors/source_shares.h"

namespace {

using namespace std::chrono_literals;

using shares_fixture::FakeClock;

TEST(SourceShares, AFloodedFirstSourceStopsAtItsShareAndTheNextSourcesStillRun) {
  FakeClock clock;
  const StopPredicate phaseStop = [&clock] { return clock.time >= SteadyTime{} + 30s; };
  SourceShares shares = shareSources(phaseStop, SteadyTime{} + 30s, 3, clock.reading());

  // The first source reads a flood: one entry a second until told to stop.
  ASSERT_TRUE(startSource(shares));
  int floodEntries = 0;
  while (!sourceOver(shares)) {
    ++floodEntries;
    clock.time += 1s;
  }
  EXPECT_EQ(floodEntries, 10);  // a third of 30 s
  EXPECT_TRUE(sourceCutShort(shares));
  EXPECT_TRUE(shares.anyShareSpent);
  EXPECT_FALSE(shares.phaseOver);

  // The second finishes in 2 s: what it leaves goes to the third.
  ASSERT_TRUE(startSource(shares));
  EXPECT_EQ(shares.sourceEnd, SteadyTime{} + 20s);  // half of the 20 s left
  clock.time += 2s;
  EXPECT_FALSE(sourceOver(shares));
  EXPECT_FALSE(sourceCutShort(shares));

  ASSERT_TRUE(startSource(shares));
  EXPECT_EQ(shares.sourceEnd, SteadyTime{} + 30s);  // the last gets all that is left
  clock.time += 17s;
  EXPECT_FALSE(sourceOver(shares));
  clock.time += 1s;
  EXPECT_TRUE(sourceOver(shares));
  EXPECT_TRUE(shares.phaseOver);  // its end is the phase's: the phase stop said so
}

TEST(SourceShares, ThePhaseStopEndsEverySourceAfterItWithoutBeingAskedAgain) {
  int asked = 0;
  bool stopNow = false;
  const StopPredicate phaseStop = [&] {
    ++asked;
    return stopNow;
  };
  SourceShares shares = shareSources(phaseStop, noShareEnd, 3);
  ASSERT_TRUE(startSource(shares));
  EXPECT_FALSE(sourceOver(shares));
  stopNow = true;  // the cancel, or the phase's own share
  EXPECT_TRUE(sourceOver(shares));
  const int askedWhenStopped = asked;
  EXPECT_TRUE(sourceOver(shares));
  EXPECT_FALSE(startSource(shares));
  EXPECT_FALSE(startSource(shares));
  EXPECT_EQ(asked, askedWhenStopped);
  EXPECT_TRUE(sourceCutShort(shares));
  EXPECT_FALSE(shares.anyShareSpent);  // the phase ended, no share did
}

TEST(SourceShares, WithoutAnEndOnlyThePhaseStopCounts) {
  const StopPredicate never = [] { return false; };
  SourceShares shares = shareSources(never, noShareEnd, 2);
  ASSERT_TRUE(startSource(shares));
  EXPECT_EQ(shares.sourceEnd, noShareEnd);
  EXPECT_FALSE(sourceOver(shares));
  // An empty predicate is no budget at all.
  const StopPredicate none;
  SourceShares unbounded = shareSources(none, noShareEnd, 1);
  ASSERT_TRUE(startSource(unbounded));
  EXPECT_FALSE(sourceOver(unbounded));
}

TEST(SourceShares, NestedSourcesAreCutFromTheirParentsShare) {
  FakeClock clock;
  const StopPredicate phaseStop = [] { return false; };
  SourceShares phase = shareSources(phaseStop, SteadyTime{} + 40s, 2, clock.reading());
  ASSERT_TRUE(startSource(phase));  // 20 s, itself read as two sources
  const StopPredicate parentStop = sourceStopOf(phase);
  SourceShares inner = shareSources(parentStop, phase.sourceEnd, 2, clock.reading());
  ASSERT_TRUE(startSource(inner));
  EXPECT_EQ(inner.sourceEnd, SteadyTime{} + 10s);
  clock.time += 10s;
  EXPECT_TRUE(sourceOver(inner));
  EXPECT_FALSE(inner.phaseOver);
  ASSERT_TRUE(startSource(inner));
  clock.time += 10s;
  EXPECT_TRUE(sourceOver(inner));
  EXPECT_TRUE(inner.phaseOver);  // the parent's share ended it
  EXPECT_TRUE(phase.shareSpent);
  // The parent's next source still gets the time that is left.
  ASSERT_TRUE(startSource(phase));
  EXPECT_EQ(phase.sourceEnd, SteadyTime{} + 40s);
}

}  // namespace

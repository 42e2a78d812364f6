// Timing a measurement and its baseline in turns: on a busy machine both
// see the same load, so their ratio holds even when their times wander.
#pragma once

#include <chrono>
#include <utility>

namespace bench {

// The shortest of `repeats` runs of each of `first` and `second`, run
// alternately, in seconds.
template <class First, class Second>
std::pair<double, double> bestSecondsInTurns(int repeats, First&& first, Second&& second) {
  double bestFirst = 1e300;
  double bestSecond = 1e300;
  const auto timed = [](auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < repeats; ++i) {
    const double a = timed(first);
    if (a < bestFirst) bestFirst = a;
    const double b = timed(second);
    if (b < bestSecond) bestSecond = b;
  }
  return {bestFirst, bestSecond};
}

}  // namespace bench

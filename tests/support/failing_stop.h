// A phase's stop predicate failing as memory running out, or any error,
// would make it fail part way: the tests show that what the phase had found
// before is still in its findings. Two ways to fail: once something was
// found, or at a chosen ask after answering "go on" to every ask before it.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "collectors/source_shares.h"

namespace test_files {

// Fails at its first ask once `found()` is true: with std::bad_alloc when
// `outOfMemory`, else with std::runtime_error. Until then it answers false.
inline StopPredicate stopFailingOnce(std::function<bool()> found, bool outOfMemory) {
  return [found = std::move(found), outOfMemory] {
    if (!found()) return false;
    if (outOfMemory) throw std::bad_alloc();
    throw std::runtime_error("the stop failed");
  };
}

// True when `phase` ended in the failure stopFailingOnce throws.
inline bool endsInFailure(const std::function<void()>& phase, bool outOfMemory) {
  try {
    phase();
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (const std::runtime_error&) {
    return !outOfMemory;
  }
  return false;
}

}  // namespace test_files

struct StopFailure {
  const char* name;
  std::function<void()> raise;
};

inline const std::vector<StopFailure>& stopFailures() {
  static const std::vector<StopFailure> failures = {
      {"runtime_error", [] { throw std::runtime_error("failed"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
  };
  return failures;
}

// Answers false, and raises `failure` at ask number `failAt` (from 1);
// `calls` counts the asks.
inline StopPredicate failingAt(int failAt, const StopFailure& failure, int& calls) {
  return [failAt, &failure, &calls] {
    if (++calls == failAt) failure.raise();
    return false;
  };
}

// Stop predicates that fail the way a phase can fail: with an exception
// (any error, or memory running out) at a chosen ask, after answering "go
// on" to every ask before it.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "collectors/source_shares.h"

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

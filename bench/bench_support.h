// Measuring helpers of the benchmark program: best-of-N timing, a count of
// heap allocations, and the one table every measurement reports into.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One line of the table: the project's code against its baseline on the
// same input in the same run. Columns that do not apply stay negative.
struct Row {
  std::string name;
  std::string baselineName;
  double projectSeconds = -1;
  double baselineSeconds = -1;
  double allocationsPerItem = -1;
  double bytesPerEntry = -1;
  std::string note;
};

// A fixed pseudo-random sequence (xorshift), so every run measures the same
// inputs.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <class T, std::size_t N>
  const T& pick(const T (&list)[N]) {
    return list[below(N)];
  }
};

// Heap allocations (operator new) made by this process so far.
std::uint64_t allocationCount();
// Bytes asked of operator new and not yet given back.
std::uint64_t allocatedBytesHeld();

// The shortest of `repeats` runs of `work`, in seconds.
template <class Work>
double bestSeconds(int repeats, Work&& work) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

// Allocations made by one run of `work`, divided by `items`.
template <class Work>
double allocationsPer(double items, Work&& work) {
  const std::uint64_t before = allocationCount();
  work();
  return static_cast<double>(allocationCount() - before) / items;
}

void printTable(const std::vector<Row>& rows);

// Keeps a computed value alive so the optimiser cannot drop the work.
void keep(std::uint64_t value);

}  // namespace bench

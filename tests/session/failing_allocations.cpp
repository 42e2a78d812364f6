#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool armed = false;
thread_local int failed = 0;
}  // namespace

void failing_allocations::arm(bool on) {
  armed = on;
  if (on) failed = 0;
}

int failing_allocations::failures() { return failed; }

// Replaces the program-wide allocation functions; the array and nothrow
// forms forward to these.
void* operator new(std::size_t size) {
  if (armed) {
    ++failed;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

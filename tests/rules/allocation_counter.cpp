#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

std::uint64_t allocation_counter::count() { return allocations.load(); }

// Replaces the program-wide allocation functions; the array and nothrow
// forms forward to these.
void* operator new(std::size_t size) {
  allocations.fetch_add(1);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

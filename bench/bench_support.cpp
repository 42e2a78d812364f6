/*
 * Replaces the program's global operator new and delete so that every heap allocation is counted
 * and the bytes still held are tracked, exposes those counters and a result sink to the
 * measurements, and prints the collected rows as one table. Each block comes from malloc with a
 * header in front that stores the requested size, and release steps back over that header to read
 * the size it subtracts. The counters are relaxed atomics, so they give totals but no ordering
 * against other memory.
 */
#include "bench_support.h"

#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> heldBytes{0};
std::atomic<std::uint64_t> sink{0};

// Each block carries its size in front of it, so that what is still held
// can be counted as blocks are freed.
constexpr std::size_t header = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

void* allocate(std::size_t size) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // The header is at least 16 bytes and never smaller than max_align_t's alignment, so the pointer
  // handed out past it keeps the alignment malloc gave.
  auto* block = static_cast<unsigned char*>(std::malloc(size + header));
  if (block == nullptr) return nullptr;
  heldBytes.fetch_add(size, std::memory_order_relaxed);
  *reinterpret_cast<std::size_t*>(block) = size;
  return block + header;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // Only pointers made by allocate may arrive here, because the size is read back from the header
  // placed in front of them.
  auto* block = static_cast<unsigned char*>(p) - header;
  heldBytes.fetch_sub(*reinterpret_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

// Every allocation of the benchmark program passes here and is counted.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
// The array forms reuse the scalar path, so delete[] finds the same header layout as delete.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// Sized deletes ignore the size they are given and subtract the one stored in the header.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace bench {

std::uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }

std::uint64_t allocatedBytesHeld() { return heldBytes.load(std::memory_order_relaxed); }

void keep(std::uint64_t value) { sink.fetch_add(value, std::memory_order_relaxed); }

namespace {
void printNumber(double value, const char* format) {
  // A negative value is the Row convention for a column that does not apply, and it prints as a
  // dash in the column's width.
  if (value < 0) {
    std::printf(" %12s |", "-");
  } else {
    std::printf(format, value);
  }
}
}  // namespace

void printTable(const std::vector<Row>& rows) {
  std::printf("| %-34s | %-28s | %12s | %12s | %12s | %12s | %12s |\n", "measurement", "baseline", "project ms",
              "baseline ms", "ratio", "allocs/item", "bytes/entry");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(30, '-').c_str(),
              std::string(14, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(14, '-').c_str());
  for (const Row& row : rows) {
    std::printf("| %-34s | %-28s |", row.name.c_str(), row.baselineName.c_str());
    printNumber(row.projectSeconds < 0 ? -1 : row.projectSeconds * 1000, " %12.1f |");
    printNumber(row.baselineSeconds < 0 ? -1 : row.baselineSeconds * 1000, " %12.1f |");
    // The ratio needs both times and a positive baseline, so it never divides by zero. For
    // example, 120 ms against 80 ms prints 1.50.
    printNumber(row.projectSeconds < 0 || row.baselineSeconds <= 0 ? -1 : row.projectSeconds / row.baselineSeconds,
                " %12.2f |");
    printNumber(row.allocationsPerItem, " %12.3f |");
    printNumber(row.bytesPerEntry, " %12.1f |");
    std::printf("\n");
    if (!row.note.empty()) std::printf("|   %s\n", row.note.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench

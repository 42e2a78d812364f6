#include "heap_ledger.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// One thread's count. Never freed: a block may outlive the thread that
// allocated it, and is still taken off that thread's count.
struct Ledger {
  std::atomic<std::uint64_t> count{0};  // which count is running
  std::atomic<std::int64_t> held{0};
  std::int64_t peak = 0;  // written by its own thread only
};

Ledger* threadLedger() {
  thread_local Ledger* ledger = nullptr;
  if (ledger == nullptr) {
    void* room = std::malloc(sizeof(Ledger));
    if (room == nullptr) return nullptr;
    ledger = new (room) Ledger();
  }
  return ledger;
}

// Each block carries its size, its thread's ledger and the count it belongs to.
struct Header {
  std::size_t size;
  Ledger* ledger;
  std::uint64_t count;
};
constexpr std::size_t header = (sizeof(Header) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);

void* allocate(std::size_t size) noexcept {
  Ledger* const ledger = threadLedger();
  auto* block = static_cast<unsigned char*>(std::malloc(size + header));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<Header*>(block) = Header{size, ledger, ledger != nullptr ? ledger->count.load() : 0};
  if (ledger != nullptr) {
    const std::int64_t held = ledger->held += static_cast<std::int64_t>(heap_ledger::blockBytes(size));
    if (held > ledger->peak) ledger->peak = held;
  }
  return block + header;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - header;
  const Header h = *reinterpret_cast<Header*>(block);
  // A block of an earlier count is no longer counted.
  if (h.ledger != nullptr && h.count == h.ledger->count.load()) {
    h.ledger->held -= static_cast<std::int64_t>(heap_ledger::blockBytes(h.size));
  }
  std::free(block);
}

}  // namespace

void heap_ledger::startCounting() {
  Ledger* const ledger = threadLedger();
  if (ledger == nullptr) return;
  ++ledger->count;
  ledger->held = 0;
  ledger->peak = 0;
}

std::int64_t heap_ledger::counted() {
  Ledger* const ledger = threadLedger();
  return ledger != nullptr ? ledger->held.load() : 0;
}

std::int64_t heap_ledger::countedPeak() {
  Ledger* const ledger = threadLedger();
  return ledger != nullptr ? ledger->peak : 0;
}

// Replaces the program-wide allocation functions.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

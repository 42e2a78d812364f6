// Counts what the heap holds for this test program, so the memory tests can
// weigh what a finding or a list really keeps: every operator new and delete
// passes here. Blocks are weighed as the Windows heap lays them out on 64-bit
// Windows (the size rounded up to 16 bytes, plus a 16-byte header). A count
// covers the blocks one thread allocates from the moment it starts counting,
// wherever they are freed, so that the workers of other tests, which may
// free older blocks at any time, do not blur a reading.
#pragma once

#include <cstdint>

namespace heap_ledger {

// What one block of `size` bytes takes from the heap.
constexpr std::uint64_t blockBytes(std::uint64_t size) { return (size + 15) / 16 * 16 + 16; }

// Starts a new count on this thread.
void startCounting();
// Bytes of the blocks this thread allocated since it started counting that
// are not freed yet, and the most that was at once.
std::int64_t counted();
std::int64_t countedPeak();

}  // namespace heap_ledger

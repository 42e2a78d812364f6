// Counts every call of the global operator new in the rules test program,
// so tests can show that a code path does not allocate.
#pragma once

#include <cstdint>

namespace allocation_counter {

std::uint64_t count();

}  // namespace allocation_counter

// The measurements of the benchmark program. Each appends its rows; the
// program prints them as one table.
#pragma once

#include <vector>

#include "bench_support.h"

namespace bench {

// sha256File over files in the prefix (small, medium, 64 MiB) against CNG over
// the same bytes already in memory, and the small files also against the
// least any file hash costs (open, read, close).
void hashBench(std::vector<Row>& rows);

}  // namespace bench

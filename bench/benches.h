// The measurements of the benchmark program. Each appends its rows; the
// program prints them as one table.
#pragma once

#include <vector>

#include "bench_support.h"

namespace bench {

// Name matching against a hundred rules, and a hostile name.
void nameMatchingBench(std::vector<Row>& rows);

}  // namespace bench

// The measurements of the benchmark program. Each appends its rows; the
// program prints them as one table.
#pragma once

#include <vector>

#include "bench_support.h"

namespace bench {

}  // namespace bench

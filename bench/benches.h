// The measurements of the benchmark program. Each appends its rows; the
// program prints them as one table.
#pragma once

#include <vector>

#include "bench_support.h"

namespace bench {

// The volume enumeration and the folder walk of the system-files phase.
void systemFilesBenches(std::vector<Row>& rows);

}  // namespace bench

// The measurements of the benchmark program. Each appends its rows; the
// program prints them as one table.
#pragma once

#include <vector>

#include "bench_support.h"

namespace bench {

// Name matching against a hundred rules, and a hostile name.
void nameMatchingBench(std::vector<Row>& rows);
// The JSON reader per MiB: an ordinary launcher profile file beside hostile
// documents of the same size.
void jsonReaderBench(std::vector<Row>& rows);
// Upload batch bodies of 50,000 findings beside RapidJSON's Writer.
void uploadBench(std::vector<Row>& rows);
// sha256File over files in the prefix (small, medium, 64 MiB) against CNG over
// the same bytes already in memory, and the small files also against the
// least any file hash costs (open, read, close); and 20,000 tiny files hashed
// under the scan's memo against the same without it.
void hashBench(std::vector<Row>& rows);
// The system-files phase's volume enumeration over synthetic USN answers,
// and its folder walk over a 200,000-file tree in the prefix.
void volumeEnumerationBench(std::vector<Row>& rows);
void folderWalkBench(std::vector<Row>& rows);

}  // namespace bench

// Runs every measurement, each beside its baseline on the same input in the
// same process, and prints one table. Not a test: nothing here passes or fails.
#include <cstdio>
#include <vector>

#include "benches.h"

int main() {
  std::vector<bench::Row> rows;
  bench::nameMatchingBench(rows);
  bench::jsonReaderBench(rows);
  bench::uploadBench(rows);
  bench::hashBench(rows);
  bench::systemFilesBenches(rows);
  bench::printTable(rows);
  return 0;
}

// Runs the measurements, each beside its baseline on the same input in the
// same process, and prints one table. Not a test: nothing here passes or fails.
// With arguments, only the groups named run (matching, json, upload, hash,
// volume, walk), which is handy when working on one of them.
#include <cstdio>
#include <cstring>
#include <vector>

#include "benches.h"

int main(int argc, char** argv) {
  struct Group {
    const char* name;
    void (*run)(std::vector<bench::Row>&);
  };
  const Group groups[] = {{"matching", bench::nameMatchingBench}, {"json", bench::jsonReaderBench},
                          {"upload", bench::uploadBench},         {"hash", bench::hashBench},
                          {"volume", bench::volumeEnumerationBench}, {"walk", bench::folderWalkBench}};
  std::vector<bench::Row> rows;
  for (const Group& group : groups) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], group.name) == 0;
    if (wanted) group.run(rows);
  }
  bench::printTable(rows);
  return 0;
}

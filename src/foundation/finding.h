// One reported item of a scan, as every phase produces it and the upload
// sends it. A plain value: builders fill it, the finding writer reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a finding points at. Three forms share it: a file, an
// execution-history entry (`source` set) or a deleted item (`deletedAt` set).
struct Evidence {
  bool present = false;
  std::string path;
  std::string name;
  std::uint64_t sizeBytes = 0;
  std::string modifiedAt;
  std::string createdAt;
  std::string sha256;
  std::string skipped;
  std::string lastRunAt;
  std::string source;
  std::string deletedAt;
};

// A running Java or Minecraft process.
struct Instance {
  bool present = false;
  std::string launcher;
  std::string minecraftVersion;
  std::uint32_t pid = 0;
  std::string startedAt;
  std::string source;
  std::vector<std::string> detectedBy;
};

struct Finding {
  std::string severity;
  std::string module;
  std::string detail;
  std::string observedAt;
  std::string ruleId;
  std::string title;
  std::string matchKey;  // the name rules are matched against; never sent
  std::string error;
  Evidence evidence;
  Instance instance;
  bool hasLaunchers = false;
  std::vector<std::string> installedLaunchers;
};

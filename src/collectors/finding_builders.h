// The fixed shapes of a finding, shared by every collection phase.
#pragma once

#include <string>
#include <vector>

#include "foundation/finding.h"

// The parts of a phase that did not finish, in the order they happened.
struct PhaseResult {
  std::vector<std::string> notes;
};

inline constexpr std::size_t maxDetailBytes = 4096;

// An ordinary collected item: severity "clean", observed now.
Finding makeFinding(const std::string& module, const std::string& detail, const std::string& matchKey);
// A source that could not be read: severity "review".
Finding makeErrorFinding(const std::string& module, const std::string& error);

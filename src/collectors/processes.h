// The pieces of the processes phase: one finding per snapshot entry.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/finding.h"

// "<exe> <image path> started <start time>", with "(path unavailable)" and
// "unavailable" standing in for what could not be read.
std::string processDetail(const std::string& exe, const std::string& imagePath, const std::string& startedAt);
// The finding of one snapshot entry. Process 0 is never opened: it is the
// idle pseudo-process, with no image and no start time.
Finding processFinding(std::uint32_t pid, const std::wstring& exeFile);

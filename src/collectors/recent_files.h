// The pieces of the recent-files phase: one finding per folder entry.
#pragma once

#include <string>

#include "foundation/finding.h"

struct _WIN32_FIND_DATAW;

// The finding of one file entry of the Recent folder. Its evidence is filled
// but not marked present: rule application copies it into the finding of a
// matching rule and hashes the file there.
Finding recentFileFinding(const std::wstring& folder, const _WIN32_FIND_DATAW& entry);

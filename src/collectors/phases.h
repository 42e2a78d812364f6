// The collection phases of a scan. Each appends its findings to the list it
// is given; the scan driver calls them in a fixed order.
#pragma once

#include <vector>

#include "foundation/finding.h"

// Every running process, one information finding each, keyed by its
// executable name. False only when the process list could not be taken.
bool collectProcesses(std::vector<Finding>& findings);
// Every file entry of the user's Recent folder, keyed by its name. False when
// the folder could not be located or listed.
bool collectRecentFiles(std::vector<Finding>& findings);

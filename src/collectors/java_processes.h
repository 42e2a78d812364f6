// The pieces of the Java processes phase: one finding per Java or Minecraft
// process, then one per "jvm_arg" rule its arguments match.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/java_discovery.h"
#include "foundation/finding.h"
#include "rules/rule_set.h"

// "WMI unavailable 0x%08lx".
std::string wmiErrorText(HRESULT hr);
// "<name> pid <pid> <launcher>[ <version>] main <class> args <count>", with
// " (arguments unavailable)" when no command line was obtained.
std::string javaProcessDetail(const JavaProcess& process);
// The trusted folders of the "jvm_arg" rules: the game's and the two client
// folders that exist, as final paths.
std::vector<std::wstring> trustedJvmFolders();
// The process's finding followed by its rule findings. `startedAt` is empty
// when the start time could not be read.
void appendJavaProcessFindings(const rules::RuleSet& ruleSet, const JavaProcess& process,
                               const std::string& startedAt, const std::vector<std::wstring>& trustedFolders,
                               std::vector<Finding>& findings);
// Creation time of a process; empty when it cannot be opened or queried.
std::string processStartText(std::uint32_t pid);

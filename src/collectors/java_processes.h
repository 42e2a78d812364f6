// The pieces of the Java processes phase: one finding per Java or Minecraft
// process, then one per "jvm_arg" rule its arguments match.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collectors/java_discovery.h"
#include "foundation/finding.h"
#include "rules/rule_set.h"

// "WMI unavailable 0x%08lx".
std::string wmiErrorText(HRESULT hr);
// "<name> pid <pid> <launcher>[ <version>] main <class> args <count>", with
// " (arguments unavailable)" when no command line was obtained, then
// " (<label> not opened)" for each kind of share, pipe or device path among
// its executable path, game folder and "-x:path" arguments.
std::string javaProcessDetail(const JavaProcess& process);
// "<argument> pid <pid> started <time>|unavailable", then " (<label> not
// opened)" when the argument names a share, a pipe or a device; cut to 4096
// bytes.
std::string jvmArgMatchDetail(const JvmArgMatch& match, std::uint32_t pid, const std::string& startedAt);
// The trusted folders of the "jvm_arg" rules: the game's and the two client
// folders that exist, as final paths.
std::vector<std::wstring> trustedJvmFolders();
// The finding of one process, with its Instance block.
Finding javaProcessFinding(const JavaProcess& process, const std::string& startedAt);
// The process's finding followed by its rule findings, within the matcher's
// per-rule caps. `startedAt` is empty when the start time could not be read.
// False when `stop` ended the rule matching of this process.
bool appendJavaProcessFindings(JvmArgMatcher& matcher, const JavaProcess& process, const std::string& startedAt,
                               const std::vector<std::wstring>& trustedFolders, const std::function<bool()>& stop,
                               std::vector<Finding>& findings);
// The check discovery runs on each Java process past its cap: no finding of
// the process itself, only its rule findings (within the matcher's caps),
// appended to `findings`. `stop` is asked first for each process; the check
// answers false, and sets `stopped`, once it or the rule matching stopped.
// Everything passed is kept by reference.
PastCapCheck pastCapJvmArgCheck(JvmArgMatcher& matcher, const std::vector<std::wstring>& trustedFolders,
                                const std::function<bool()>& stop, std::vector<Finding>& findings, bool& stopped);
// Creation time of a process; empty when it cannot be opened or queried.
std::string processStartText(std::uint32_t pid);

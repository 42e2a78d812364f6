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
// The rule findings of one process's matches, each with its start time
// (empty when it could not be read).
std::vector<Finding> jvmArgFindings(const std::vector<JvmArgMatch>& matches, std::uint32_t pid,
                                    const std::string& startedAt);

// What the phase's check keeps while discovery runs.
struct DiscoveredJavaMatches {
  // One per process kept in the list, in list order.
  struct Kept {
    std::uint32_t pid = 0;
    std::string startedAt;  // empty when it could not be read
    std::vector<Finding> ruleFindings;
  };
  std::vector<Kept> kept;
  // The rule findings of the processes past the cap, in discovery order.
  std::vector<Finding> pastCap;
  bool stopped = false;  // `stop` ended the rule matching; discovery ends with it
};
// The check the phase gives discovery: each process's arguments are matched
// against the "jvm_arg" rules (within the matcher's per-rule caps) as soon
// as it is found, so a flood found after it cannot spend the time first.
// A kept process's start time is read at once; one past the cap is read
// only when it has a match. `stop` is asked before each argument; the check
// answers false once it answered true. Everything passed is kept by
// reference.
JavaProcessCheck jvmArgCheck(JvmArgMatcher& matcher, const std::vector<std::wstring>& trustedFolders,
                             const std::function<bool()>& stop, DiscoveredJavaMatches& matches);
// Each listed process's finding followed by its rule findings, then the
// rule findings of the processes past the cap. A listed process the check
// never saw gets its finding alone. Moves the findings out of `matches`.
void appendJavaProcessFindings(const std::vector<JavaProcess>& processes, DiscoveredJavaMatches& matches,
                               std::vector<Finding>& findings);
// Creation time of a process; empty when it cannot be opened or queried.
std::string processStartText(std::uint32_t pid);

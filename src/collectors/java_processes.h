// The pieces of the Java processes phase: one finding per Java or Minecraft
// process, then one per "jvm_arg" rule its arguments match, each put in the
// findings the moment it is made.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collectors/java_discovery.h"
#include "collectors/source_shares.h"
#include "foundation/finding.h"
#include "foundation/worker_lane.h"
#include "rules/rule_set.h"

struct PhaseResult;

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
// The longest game version an Instance block carries.
inline constexpr std::size_t maxVersionBytes = 128;
// The finding of one process, with its Instance block (its version cut to
// maxVersionBytes on a character boundary).
Finding javaProcessFinding(const JavaProcess& process, const std::string& startedAt);
// The rule finding of one match of a process's arguments, with the
// process's start time (empty when it could not be read).
Finding jvmArgFinding(const JvmArgMatch& match, std::uint32_t pid, const std::string& startedAt);
// Creation time of a process; empty when it cannot be opened or queried.
std::string processStartText(std::uint32_t pid);

// True for a WMI row whose command line holds the pattern of one of the
// matcher's rules (compared as the rules compare: ASCII letters folded).
WmiRowFlagged wmiRowFlaggedBy(const JvmArgMatcher& matcher);

// Reports one process as the walk finds it: its finding when it is listed,
// then a finding for each "jvm_arg" match of its arguments, each appended
// to `findings` the moment it is made (so a failure later in the phase
// loses none). A process past the cap gets only its matches; its start time
// is read only when it has one. `stop` is asked before each argument; once
// it answers true, `stopped` is set.
void reportJavaProcess(const JavaProcess& process, bool listed, const StopPredicate& stop, JvmArgMatcher& matcher,
                       const std::vector<std::wstring>& trustedFolders, const FinalPathLookup& lookup,
                       std::vector<Finding>& findings, bool& stopped);

// The folders the phase needs once: the known launcher folders (for the
// attribution) and the trusted game folders (for the "jvm_arg" rules).
struct JavaFolders {
  std::vector<LauncherLocation> locations;
  std::vector<std::wstring> trusted;
};

// The sources of the phase, each called with the stop of its share; tests
// pass their own.
struct JavaPhaseSources {
  std::function<WmiQueryResult(const WmiRowFlagged& flagged, const StopPredicate& stop)> wmi;
  // None when the folders were not had before `stop`.
  std::function<std::optional<JavaFolders>(const StopPredicate& stop)> folders;
  std::function<WindowTitleScan(const StopPredicate& stop)> windows;
  std::function<void(JavaWalk& walk, const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now)>
      walk;
  FinalPathLookup lookup;  // the final paths the attribution and the rules ask for
};

// The Windows sources. The folders and every final path are looked up on
// `lane`'s thread: a link on the way may lead to a share that never
// answers, and the scan waits for it only while the share asking allows.
JavaPhaseSources windowsJavaSources(WorkerLane& lane);

// The phase with its sources: the WMI query, the folders, the window titles
// and the walk of the processes (in which each process has a share of its
// own), one after the other, each with its share of `shares`. The WMI query
// comes first: it gives the command lines, where the matches are, of
// processes whose memory cannot be read; the walk, which needs all the
// others, comes last and so gets at least an equal part of the time, and
// all the time the others leave. A source stopped by its share keeps what
// it found and sets `cutShort`.
void runJavaPhase(const JavaPhaseSources& sources, const rules::RuleSet& ruleSet, std::vector<Finding>& findings,
                  SourceShares& shares, bool& cutShort, PhaseResult& result);
// The sources runJavaPhase reads, in order.
inline constexpr std::size_t javaPhaseSources = 4;

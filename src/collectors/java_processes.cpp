/*
 * Runs the Java processes phase on Windows. It queries WMI for command lines, reads the launcher
 * and trusted game folders, scans window titles, then walks the processes, adding one finding per
 * listed process and one per "jvm_arg" rule match. runJavaPhase runs these four sources in that
 * fixed order, each under its own time share. The walk reads the earlier results through pointers
 * to runJavaPhase's locals. reportJavaProcess is the walk's per-process callback and appends
 * findings straight into the caller's vector, so an early end keeps everything already found.
 */
#include "collectors/java_processes.h"

#include <cstdio>
#include <utility>

#include "collectors/finding_builders.h"
#include "collectors/java_arguments.h"
#include "collectors/launchers.h"
#include "collectors/minecraft_files.h"
#include "collectors/phases.h"
#include "collectors/windows_readers.h"
#include "foundation/held_calls.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "rules/name_matching.h"

namespace {

const char* const moduleId = "java_processes";

std::string mainClassText(const JavaProcess& process) {
  const std::string mainClass = mainClassOf(process.args);
  if (!mainClass.empty()) return mainClass;
  // An empty argument list means no command line was read, giving "unavailable"; arguments without
  // a recognisable main class give "unknown".
  return process.args.empty() ? "unavailable" : "unknown";
}

}  // namespace

std::string wmiErrorText(HRESULT hr) {
  char text[16];
  // Sixteen bytes hold "0x", eight hex digits and the terminator. unsigned long is 32 bits on
  // Windows, so a negative HRESULT such as 0x80000000 still prints as exactly eight digits.
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return std::string("WMI unavailable ") + text;
}

std::string javaProcessDetail(const JavaProcess& process) {
  std::string detail = process.name + " pid " + std::to_string(process.pid) + " " + process.launcher;
  if (!process.version.empty()) detail += " " + process.version;
  detail += " main " + mainClassText(process) + " args " + std::to_string(process.args.size());
  if (process.commandLineSource == "none") detail += " (arguments unavailable)";
  for (const std::string& label : unopenedPathLabels(process.imagePath, process.args)) {
    detail += " (" + label + " not opened)";
  }
  return detail;
}

std::string jvmArgMatchDetail(const JvmArgMatch& match, std::uint32_t pid, const std::string& startedAt) {
  std::string detail = match.argument + " pid " + std::to_string(pid) + " started " +
                       (startedAt.empty() ? std::string("unavailable") : startedAt);
  if (!match.pathNotOpened.empty()) detail += " (" + match.pathNotOpened + " not opened)";
  // A single argument can be very long, so only the finished line is cut, on a character boundary.
  return truncateUtf8(detail, maxDetailBytes);
}

std::vector<std::wstring> trustedJvmFolders() {
  // The game folders of the three launchers, as the Minecraft-files phase
  // reads them.
  std::vector<std::wstring> folders;
  for (const std::wstring& root : minecraftRoots()) appendFinalPath(folders, root);
  return folders;
}

Finding javaProcessFinding(const JavaProcess& process, const std::string& startedAt) {
  Finding finding = makeFinding(moduleId, javaProcessDetail(process), std::string());
  finding.instance.present = true;
  finding.instance.launcher = process.launcher;
  // The text after "--version" is whatever the player wrote there, up to
  // 96 KiB; a real version is a few dozen bytes.
  finding.instance.minecraftVersion = truncateUtf8(process.version, maxVersionBytes);
  finding.instance.pid = process.pid;
  finding.instance.startedAt = startedAt;
  finding.instance.source = process.via;
  finding.instance.detectedBy = process.signals;
  return finding;
}

Finding jvmArgFinding(const JvmArgMatch& match, std::uint32_t pid, const std::string& startedAt) {
  // Built field by field rather than through makeFinding, so the severity, rule id and title all
  // come from the matched rule.
  Finding finding;
  finding.severity = match.severity;
  finding.module = moduleId;
  finding.detail = jvmArgMatchDetail(match, pid, startedAt);
  finding.observedAt = nowIso();
  finding.ruleId = match.ruleId;
  finding.title = match.title;
  return finding;
}

std::string processStartText(std::uint32_t pid) {
  // Limited query rights are enough for GetProcessTimes, so more processes can be opened than with
  // full query rights; OwnedHandle closes the handle on every return.
  const OwnedHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!handle) return std::string();
  std::string text;
  FILETIME creation, exit, kernel, user;
  // The exit, kernel and user times are required out-parameters; only the creation time is used. A
  // failed call leaves the text empty.
  if (GetProcessTimes(handle.get(), &creation, &exit, &kernel, &user)) text = fileTimeIso(&creation);
  return text;
}

WmiRowFlagged wmiRowFlaggedBy(const JvmArgMatcher& matcher) {
  std::vector<std::string> patterns;
  for (const JvmArgMatcher::Entry& entry : matcher.entries) patterns.push_back(entry.loweredPattern);
  // With no rule patterns an empty function is returned instead of a predicate that would answer
  // false for every row.
  if (patterns.empty()) return WmiRowFlagged();
  // The patterns are captured by value, so the predicate does not depend on the matcher staying
  // alive.
  return [patterns](const std::wstring& commandLine) {
    // Only ASCII letters are folded, the same form as loweredPattern: "-JAVAAGENT:" becomes
    // "-javaagent:", while non-ASCII text is compared as it stands.
    const std::string lowered = asciiLower(toUtf8(commandLine));
    for (const std::string& pattern : patterns) {
      if (lowered.find(pattern) != std::string::npos) return true;
    }
    return false;
  };
}

void reportJavaProcess(const JavaProcess& process, bool listed, const StopPredicate& stop, JvmArgMatcher& matcher,
                       const std::vector<std::wstring>& trustedFolders, const FinalPathLookup& lookup,
                       std::vector<Finding>& findings, bool& stopped) {
  std::string startedAt;
  bool startRead = false;
  // A listed process reads its start time at once for its own finding. An unlisted one reads it
  // lazily, only once a match needs it.
  if (listed) {
    startedAt = processStartText(process.pid);
    startRead = true;
    findings.push_back(javaProcessFinding(process, startedAt));
  }
  // A process with no arguments has nothing for the rules.
  if (process.args.empty()) return;
  bool argsStopped = false;
  matchJvmArgs(matcher, process.args, trustedFolders, stop, argsStopped, lookup, [&](JvmArgMatch&& match) {
    // Thousands of processes past the cap are not each opened for a time
    // that no finding would carry.
    if (!startRead) {
      startedAt = processStartText(process.pid);
      startRead = true;
    }
    findings.push_back(jvmArgFinding(match, process.pid, startedAt));
  });
  // The flag is only ever set, never cleared, so one stopped process marks the whole walk as
  // stopped.
  if (argsStopped) stopped = true;
}

JavaPhaseSources windowsJavaSources(WorkerLane& lane) {
  JavaPhaseSources sources;
  sources.wmi = [](const WmiRowFlagged& flagged, const StopPredicate& stop) {
    return queryJavaProcessesWmi(stop, flagged);
  };
  // The lane is captured by reference. In collectJavaProcesses the lane is declared before the
  // sources and outlives runJavaPhase.
  sources.folders = [&lane](const StopPredicate& stop) {
    return resultOnLane<JavaFolders>(
        lane, [] { return JavaFolders{knownLauncherLocations(), trustedJvmFolders()}; }, stop);
  };
  sources.windows = [](const StopPredicate& stop) {
    WindowTitleScan scan;
    scan.stop = stop;
    // The scan is handed to the callback through LPARAM; its stop lets the callback end the
    // enumeration early.
    EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&scan));
    return scan;
  };
  sources.walk = [](JavaWalk& walk, const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now) {
    walkJavaProcesses(walk, stop, end, std::move(now));
  };
  // As every path of the player's: on a worker, within the stop and
  // heldCallLimit, cancelled when given up on.
  sources.lookup = [](const std::wstring& path, const std::function<bool()>& stop) {
    // The outer optional is empty when the call did not finish within the stop or the held-call
    // limit; the inner one is finalPathOf's own answer.
    std::optional<std::optional<std::wstring>> found =
        callWithin<std::optional<std::wstring>>(path, [path] { return finalPathOf(path); }, stop);
    // Both "gave up" and "no final path" collapse to nullopt for the caller.
    return found ? std::move(*found) : std::nullopt;
  };
  return sources;
}

void runJavaPhase(const JavaPhaseSources& sources, const rules::RuleSet& ruleSet, std::vector<Finding>& findings,
                  SourceShares& shares, bool& cutShort, PhaseResult& result) {
  // The matcher counts hits per rule up to ruleHitCap; its capped flag becomes a note at the end.
  JvmArgMatcher matcher = jvmArgMatcherOf(ruleSet, rules::ruleHitCap);
  const StopPredicate sourceStop = sourceStopOf(shares);
  bool cut = false;
  bool capped = false;

  WmiQueryResult wmi;
  // startSource is called once per source, four times in all, matching javaPhaseSources, so each
  // source claims its share in turn.
  if (startSource(shares)) {
    wmi = sources.wmi(wmiRowFlaggedBy(matcher), sourceStop);
    // Discovery goes on from the snapshot alone, or with the rows read
    // before the query was given up.
    if (!wmi.ok) findings.push_back(makeErrorFinding(moduleId, wmiErrorText(wmi.hr)));
    if (wmi.stopped || sourceCutShort(shares)) cut = true;
  }

  JavaFolders folders;
  if (startSource(shares)) {
    std::optional<JavaFolders> found = sources.folders(sourceStop);
    // Without them no folder clue applies and no argument is trusted.
    if (found) folders = std::move(*found);
    // Missing folders leave locations and trusted empty, and the phase counts as cut short.
    if (!found || sourceCutShort(shares)) cut = true;
  }

  WindowTitleScan windows;
  if (startSource(shares)) {
    windows = sources.windows(sourceStop);
    if (windows.stopped || sourceCutShort(shares)) cut = true;
    if (windows.capped) capped = true;
  }

  if (startSource(shares)) {
    JavaWalk walk;
    walk.wmi = &wmi;
    walk.titles = &windows.titles;
    walk.locations = &folders.locations;
    // The default lookup in JavaWalk is kept when the sources bring none.
    if (sources.lookup) walk.lookup = sources.lookup;
    walk.pastCap = true;
    bool errorReported = false;
    bool argsStopped = false;
    // Reports the walk's error at most once: before the first process found, or after the walk
    // when none was found.
    const auto reportError = [&] {
      if (errorReported || walk.error.empty()) return;
      findings.push_back(makeErrorFinding(moduleId, walk.error));
      errorReported = true;
    };
    walk.found = [&](const JavaProcess& process, bool listed, const StopPredicate& stop) {
      // The snapshot's error comes before the processes WMI listed instead.
      reportError();
      reportJavaProcess(process, listed, stop, matcher, folders.trusted, walk.lookup, findings, argsStopped);
    };
    sources.walk(walk, sourceStop, shares.sourceEnd, shares.now);
    reportError();
    // Any stop, spent share, stopped argument match or cut-short source marks the phase as cut
    // short.
    if (walk.stopped || walk.shareSpent || argsStopped || sourceCutShort(shares)) cut = true;
    if (walk.capped) capped = true;
  }
  // A source the phase's end kept from running.
  if (shares.phaseOver) cut = true;

  if (cut) cutShort = true;
  if (capped) result.notes.push_back("java processes capped");
  if (matcher.capped) result.notes.push_back("java processes matches capped");
}

void collectJavaProcesses(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                          bool& cutShort, PhaseResult& result, SteadyTime shareEnd) {
  // An already-answered stop skips creating the worker lane and the sources.
  if (stop && stop()) {
    cutShort = true;
    return;
  }
  WorkerLane lane;
  const JavaPhaseSources sources = windowsJavaSources(lane);
  // The phase's time is split into four shares, one per source, ending at shareEnd.
  SourceShares shares = shareSources(stop, shareEnd, javaPhaseSources);
  runJavaPhase(sources, ruleSet, findings, shares, cutShort, result);
}

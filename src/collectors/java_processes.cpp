#include "collectors/java_processes.h"

#include <cstdio>
#include <utility>

#include "collectors/finding_builders.h"
#include "collectors/java_arguments.h"
#include "collectors/launchers.h"
#include "collectors/minecraft_files.h"
#include "collectors/phases.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "rules/name_matching.h"

namespace {

const char* const moduleId = "java_processes";

std::string mainClassText(const JavaProcess& process) {
  const std::string mainClass = mainClassOf(process.args);
  if (!mainClass.empty()) return mainClass;
  return process.args.empty() ? "unavailable" : "unknown";
}

Finding matchFinding(const JvmArgMatch& match, std::uint32_t pid, const std::string& startedAt) {
  Finding finding;
  finding.severity = match.severity;
  finding.module = moduleId;
  finding.detail = jvmArgMatchDetail(match, pid, startedAt);
  finding.observedAt = nowIso();
  finding.ruleId = match.ruleId;
  finding.title = match.title;
  return finding;
}

}  // namespace

std::string wmiErrorText(HRESULT hr) {
  char text[16];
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
  finding.instance.minecraftVersion = process.version;
  finding.instance.pid = process.pid;
  finding.instance.startedAt = startedAt;
  finding.instance.source = process.via;
  finding.instance.detectedBy = process.signals;
  return finding;
}

std::vector<Finding> jvmArgFindings(const std::vector<JvmArgMatch>& matches, std::uint32_t pid,
                                    const std::string& startedAt) {
  std::vector<Finding> findings;
  findings.reserve(matches.size());
  for (const JvmArgMatch& match : matches) findings.push_back(matchFinding(match, pid, startedAt));
  return findings;
}

JavaProcessCheck jvmArgCheck(JvmArgMatcher& matcher, const std::vector<std::wstring>& trustedFolders,
                             const std::function<bool()>& stop, DiscoveredJavaMatches& matches) {
  return [&matcher, &trustedFolders, &stop, &matches](const JavaProcess& process, bool kept) {
    bool stopped = false;
    std::vector<JvmArgMatch> found;
    if (!process.args.empty()) found = matchJvmArgs(matcher, process.args, trustedFolders, stop, stopped);
    if (kept) {
      DiscoveredJavaMatches::Kept entry;
      entry.pid = process.pid;
      entry.startedAt = processStartText(process.pid);
      entry.ruleFindings = jvmArgFindings(found, process.pid, entry.startedAt);
      matches.kept.push_back(std::move(entry));
    } else if (!found.empty()) {
      // Thousands of processes past the cap are not each opened for a time
      // that no finding would carry.
      for (Finding& finding : jvmArgFindings(found, process.pid, processStartText(process.pid))) {
        matches.pastCap.push_back(std::move(finding));
      }
    }
    if (stopped) matches.stopped = true;
    return !stopped;
  };
}

void appendJavaProcessFindings(const std::vector<JavaProcess>& processes, DiscoveredJavaMatches& matches,
                               std::vector<Finding>& findings) {
  std::size_t next = 0;
  for (const JavaProcess& process : processes) {
    if (next < matches.kept.size() && matches.kept[next].pid == process.pid) {
      DiscoveredJavaMatches::Kept& kept = matches.kept[next++];
      findings.push_back(javaProcessFinding(process, kept.startedAt));
      for (Finding& finding : kept.ruleFindings) findings.push_back(std::move(finding));
    } else {
      findings.push_back(javaProcessFinding(process, processStartText(process.pid)));
    }
  }
  for (Finding& finding : matches.pastCap) findings.push_back(std::move(finding));
  matches.kept.clear();
  matches.pastCap.clear();
}

std::string processStartText(std::uint32_t pid) {
  const OwnedHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!handle) return std::string();
  std::string text;
  FILETIME creation, exit, kernel, user;
  if (GetProcessTimes(handle.get(), &creation, &exit, &kernel, &user)) text = fileTimeIso(&creation);
  return text;
}

void collectJavaProcesses(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                          bool& cutShort, PhaseResult& result) {
  if (stop && stop()) {
    cutShort = true;
    return;
  }
  const WmiQueryResult wmi = queryJavaProcessesWmi(stop);
  // Discovery goes on from the snapshot alone.
  if (!wmi.ok) findings.push_back(makeErrorFinding(moduleId, wmiErrorText(wmi.hr)));
  // The rows read before the deadline are still used; discovery, asking
  // the same predicate, stops at once.
  if (wmi.stopped) cutShort = true;

  const std::vector<LauncherLocation> locations = knownLauncherLocations();
  const std::vector<std::wstring> trustedFolders = trustedJvmFolders();

  JvmArgMatcher matcher = jvmArgMatcherOf(ruleSet, rules::ruleHitCap);
  // Every process's arguments go through the rules as discovery finds it;
  // its findings wait for the list, so each listed process's rule findings
  // still follow its own, and those of the processes past the cap come last.
  DiscoveredJavaMatches matches;
  const JavaProcessCheck check = jvmArgCheck(matcher, trustedFolders, stop, matches);

  bool stopped = false;
  bool capped = false;
  std::string error;
  const std::vector<JavaProcess> processes = findJavaProcesses(wmi, locations, stop, stopped, capped, error, check);
  // What was found before the deadline is still reported.
  if (stopped || matches.stopped) cutShort = true;
  if (!error.empty()) findings.push_back(makeErrorFinding(moduleId, error));
  appendJavaProcessFindings(processes, matches, findings);
  if (capped) result.notes.push_back("java processes capped");
  if (matcher.capped) result.notes.push_back("java processes matches capped");
}

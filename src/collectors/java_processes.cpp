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

bool appendJavaProcessFindings(JvmArgMatcher& matcher, const JavaProcess& process, const std::string& startedAt,
                               const std::vector<std::wstring>& trustedFolders, const std::function<bool()>& stop,
                               std::vector<Finding>& findings) {
  findings.push_back(javaProcessFinding(process, startedAt));
  if (process.args.empty()) return true;
  bool stopped = false;
  for (const JvmArgMatch& match : matchJvmArgs(matcher, process.args, trustedFolders, stop, stopped)) {
    findings.push_back(matchFinding(match, process.pid, startedAt));
  }
  return !stopped;
}

PastCapCheck pastCapJvmArgCheck(JvmArgMatcher& matcher, const std::vector<std::wstring>& trustedFolders,
                                const std::function<bool()>& stop, std::vector<Finding>& findings, bool& stopped) {
  return [&matcher, &trustedFolders, &stop, &findings, &stopped](const JavaProcess& process) {
    // Thousands of processes past the cap must not outlast the deadline.
    if (stop && stop()) {
      stopped = true;
      return false;
    }
    if (process.args.empty()) return true;
    bool matchStopped = false;
    const std::vector<JvmArgMatch> matches = matchJvmArgs(matcher, process.args, trustedFolders, stop, matchStopped);
    if (!matches.empty()) {
      const std::string startedAt = processStartText(process.pid);
      for (const JvmArgMatch& match : matches) findings.push_back(matchFinding(match, process.pid, startedAt));
    }
    if (matchStopped) stopped = true;
    return !matchStopped;
  };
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
  // The rule findings of the processes past the cap, put after the
  // processes that are reported.
  std::vector<Finding> pastCapFindings;
  bool pastCapStopped = false;
  const PastCapCheck pastCap = pastCapJvmArgCheck(matcher, trustedFolders, stop, pastCapFindings, pastCapStopped);

  bool stopped = false;
  bool capped = false;
  std::string error;
  const std::vector<JavaProcess> processes =
      findJavaProcesses(wmi, locations, stop, stopped, capped, error, pastCap);
  // What was found before the deadline is still reported.
  if (stopped || pastCapStopped) cutShort = true;
  if (!error.empty()) findings.push_back(makeErrorFinding(moduleId, error));

  // Once the deadline stopped the rule matching (it may open files), the
  // remaining processes are still reported, without their rule findings.
  bool matching = true;
  for (const JavaProcess& process : processes) {
    const std::string startedAt = processStartText(process.pid);
    if (matching) {
      matching = appendJavaProcessFindings(matcher, process, startedAt, trustedFolders, stop, findings);
    } else {
      findings.push_back(javaProcessFinding(process, startedAt));
    }
  }
  if (!matching) cutShort = true;
  for (Finding& finding : pastCapFindings) findings.push_back(std::move(finding));
  // Rows left out at the WMI cap may leave processes unreported, as the
  // process cap does.
  if (capped || wmi.capped) result.notes.push_back("java processes capped");
  if (matcher.capped) result.notes.push_back("java processes matches capped");
}

/*
 * Writes a local text report of what the Java-process and launcher collectors see. runDiagnose
 * queries WMI first with its own 30-second give-up, hands that result and the known launcher
 * locations to the Toolhelp32 process search, then lists the launcher search roots and the
 * detected launchers. Each write function formats one section from the values passed to it.
 */
#include "collectors/diagnose.h"

#include <windows.h>

#include <chrono>
#include <cstdio>

#include "build_config.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"

namespace {

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string wmiStatusLine(const WmiQueryResult& wmi) {
  char hr[16];
  // The HRESULT is printed as eight hex digits; "0x", the digits and the terminator take 11 of the
  // 16 bytes.
  std::snprintf(hr, sizeof hr, "0x%08lx", static_cast<unsigned long>(wmi.hr));
  std::string line = std::string("WMI: ") + (wmi.ok ? "available" : "unavailable") + " hr=" + hr +
                     " java/javaw matches=" + std::to_string(wmi.processes.size());
  if (wmi.capped) line += " (capped)";
  return line;
}

void writeJavaProcessLines(std::ostream& out, const std::vector<JavaProcess>& processes,
                           const std::string& snapshotError, bool capped) {
  if (!snapshotError.empty()) out << "  snapshot error: " << snapshotError << "\n";
  // Both notes come before the list, so a capped or failed snapshot is still reported when no
  // process was found.
  if (capped) out << "  capped: only the first " << javaProcessCap << " processes are listed\n";
  if (processes.empty()) {
    out << "  none\n";
    return;
  }
  for (const JavaProcess& process : processes) {
    out << "  pid " << process.pid << "  " << process.name << "\n";
    out << "    image: " << (process.imagePath.empty() ? std::string("(unavailable)") : process.imagePath) << "\n";
    out << "    wmi: " << (process.wmiFound ? "found" : "absent") << " exe=" << yesNo(process.wmiHasPath)
        << " cmdline=" << yesNo(process.wmiHasCommandLine) << "\n";
    // A source of "none" prints as "unavailable"; any other source name prints as it is, next to
    // the count of arguments.
    out << "    command line: "
        << (process.commandLineSource == "none" ? std::string("unavailable") : process.commandLineSource)
        << " args=" << process.args.size() << "\n";
    out << "    signals:";
    if (process.signals.empty()) out << " none";
    for (const std::string& signal : process.signals) out << " " << signal;
    out << "\n";
    if (!process.windowTitle.empty()) out << "    window: " << process.windowTitle << "\n";
    out << "    attribution: " << process.launcher << " via " << process.via;
    if (process.via == "unknown") out << " (no rule matched)";
    if (!process.version.empty()) out << " version " << process.version;
    out << "\n";
    const std::vector<std::string> notOpened = unopenedPathLabels(process.imagePath, process.args);
    if (!notOpened.empty()) {
      out << "    not opened:";
      // The first label follows a space and the rest a comma: labels a and b print " a, b".
      for (std::size_t i = 0; i < notOpened.size(); ++i) out << (i == 0 ? " " : ", ") << notOpened[i];
      out << "\n";
    }
  }
}

void writeSearchRootLines(std::ostream& out, const std::vector<std::wstring>& roots) {
  for (const std::wstring& root : roots) {
    // Presence is checked as each line is written, by calling isDirectory on the root.
    out << "  " << toUtf8(root) << " -> " << (isDirectory(root) ? "present" : "missing") << "\n";
  }
}

void writeLauncherLines(std::ostream& out, const std::vector<LauncherHit>& hits) {
  if (hits.empty()) {
    out << "  none\n";
    return;
  }
  for (const LauncherHit& hit : hits) {
    out << "  [" << hit.name << "] via " << hit.via << " at "
        << (hit.path.empty() ? std::string("(unknown)") : hit.path) << "\n";
  }
}

void runDiagnose(std::ostream& out) {
  out << build_config::officialDomain << " diagnose (local only, nothing is sent)\n\n";

  // The report has no deadline, but a WMI service the player stopped or
  // suspended must not hold it for ever: the query is given up after a while
  // and reported with its time-out.
  const auto wmiGivenUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline is fixed before the call, so the 30 seconds run from the start of the report, not
  // from the predicate's first check.
  const WmiQueryResult wmi =
      queryJavaProcessesWmi([wmiGivenUpAt] { return std::chrono::steady_clock::now() >= wmiGivenUpAt; });
  out << wmiStatusLine(wmi) << "\n\n";

  const std::vector<LauncherLocation> locations = knownLauncherLocations();
  // The report has no deadline, so the stopped flag never turns true.
  bool stopped = false;
  bool capped = false;
  std::string snapshotError;
  const std::vector<JavaProcess> processes =
      findJavaProcesses(wmi, locations, [] { return false; }, stopped, capped, snapshotError);
  out << "java / minecraft processes (Toolhelp32):\n";
  writeJavaProcessLines(out, processes, snapshotError, capped);

  out << "\nlauncher locations scanned:\n";
  writeSearchRootLines(out, launcherSearchRoots());

  out << "\nlaunchers detected:\n";
  writeLauncherLines(out, detectLaunchers().hits);
}

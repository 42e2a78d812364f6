#include "collectors/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include "collectors/finding_builders.h"
#include "collectors/phases.h"
#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

std::string processDetail(const std::string& exe, const std::string& imagePath, const std::string& startedAt) {
  return exe + " " + (imagePath.empty() ? std::string("(path unavailable)") : imagePath) + " started " +
         (startedAt.empty() ? std::string("unavailable") : startedAt);
}

Finding processFinding(std::uint32_t pid, const std::wstring& exeFile) {
  std::string imagePath;
  std::string startedAt;
  if (pid != 0) {
    const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process) {
      imagePath = imagePathOfHandle(process.get());
      FILETIME creation, exit, kernel, user;
      if (GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) startedAt = fileTimeIso(&creation);
    }
  }
  const std::string exe = toUtf8(exeFile);
  // The executable name is what process-name rules are matched against.
  return makeFinding("processes", processDetail(exe, imagePath, startedAt), exe);
}

bool collectProcesses(std::vector<Finding>& findings, const StopPredicate& stop, const NameFlagged& flagged,
                      PhaseResult& result, std::size_t cap) {
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    // Taken before anything else runs: building the texts may touch it.
    const DWORD error = GetLastError();
    findings.push_back(makeErrorFinding("processes", winErrorText("CreateToolhelp32Snapshot", error)));
    return false;
  }
  // A player can start processes by the thousand: each one is opened here,
  // so the deadline is polled per process, and past the cap only what a
  // rule would match stays.
  EntryCap list{cap};
  bool stopped = false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (Process32FirstW(snapshot.get(), &entry)) {
    do {
      if (stop && stop()) {
        stopped = true;
        break;
      }
      // The name is decided on before the process is opened, so a dropped
      // entry costs no handle.
      if (!keepEntry(list, toUtf8(entry.szExeFile), flagged)) continue;
      findings.push_back(processFinding(entry.th32ProcessID, entry.szExeFile));
    } while (Process32NextW(snapshot.get(), &entry));
  }
  if (list.capped) result.notes.push_back("processes capped");
  return !stopped;
}

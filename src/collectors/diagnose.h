// The local diagnose report: what the Java-process and launcher parts of a
// scan see on this computer, printed field by field. Nothing is sent.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "collectors/java_discovery.h"
#include "collectors/launchers.h"

// Writes the whole report as UTF-8, each line ending in a line feed alone.
void runDiagnose(std::ostream& out);

// "WMI: available hr=0x00000000 java/javaw matches=<rows>", then " (capped)"
// when rows were left out at the WMI row cap.
std::string wmiStatusLine(const WmiQueryResult& wmi);
// The lines under "java / minecraft processes (Toolhelp32):". A capped list
// says so after the snapshot error; a process with share, pipe or device
// paths gets a "    not opened: " line after its attribution.
void writeJavaProcessLines(std::ostream& out, const std::vector<JavaProcess>& processes,
                           const std::string& snapshotError, bool capped);
// "  <folder> -> present" or "... -> missing", one line per search root.
void writeSearchRootLines(std::ostream& out, const std::vector<std::wstring>& roots);
// The lines under "launchers detected:".
void writeLauncherLines(std::ostream& out, const std::vector<LauncherHit>& hits);

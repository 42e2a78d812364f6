/*
 * Tests the local diagnose report, first piece by piece and then whole. The formatting helpers
 * wmiStatusLine, writeJavaProcessLines and writeLauncherLines get hand-built results and are
 * compared to exact text. The DiagnoseReport tests run runDiagnose inside the folder prefix of
 * UserFoldersFixture and rebuild the expected report from the same prefix paths. Parts that depend
 * on the machine, such as what WMI returns for a running process, come from a live query and are
 * folded into the expected text instead of being fixed in it.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "collectors/diagnose.h"
#include "collectors/sleeping_child.h"
#include "collectors/user_folders_fixture.h"
#include "foundation/text_utils.h"
#include "support/temp_files.h"

namespace {

// Paths are wide strings while the report is UTF-8, so every expected path goes through this
// conversion.
std::string u8(const std::wstring& text) { return toUtf8(text); }

TEST(WmiStatusLine, ShowsAvailabilityResultAndRowCount) {
  WmiQueryResult failed;
  // A failed query prints its HRESULT as eight hex digits, followed by a match count of zero.
  failed.hr = static_cast<HRESULT>(0x80041003);
  EXPECT_EQ(wmiStatusLine(failed), "WMI: unavailable hr=0x80041003 java/javaw matches=0");

  WmiQueryResult rows;
  rows.ok = true;
  // Two map entries give matches=2 even with empty fields, because the count is of rows, keyed by
  // process id.
  rows.processes[12] = WmiProcess{L"java.exe", L"", L""};
  rows.processes[40] = WmiProcess{L"javaw.exe", L"", L""};
  EXPECT_EQ(wmiStatusLine(rows), "WMI: available hr=0x00000000 java/javaw matches=2");
  rows.capped = true;
  EXPECT_EQ(wmiStatusLine(rows), "WMI: available hr=0x00000000 java/javaw matches=2 (capped)");
}

TEST(WriteJavaProcessLines, PrintsEveryFieldOfEachProcess) {
  JavaProcess titleOnly;
  titleOnly.pid = 1234;
  titleOnly.name = "Launcher.exe";
  titleOnly.signals = {"window_title"};
  titleOnly.windowTitle = "Minecraft* 1.20.1 - \xC3\xBC";

  JavaProcess attributed;
  attributed.pid = 77;
  attributed.name = "javaw.exe";
  attributed.imagePath = "C:\\Program Files\\Java\\bin\\javaw.exe";
  attributed.args = {"-Xmx2G", "-Dminecraft.launcher.brand=lunar-client", "net.minecraft.client.main.Main"};
  attributed.wmiFound = true;
  attributed.wmiHasPath = true;
  attributed.wmiHasCommandLine = true;
  attributed.commandLineSource = "wmi";
  attributed.signals = {"java_process", "arguments"};
  attributed.launcher = "lunar";
  attributed.version = "1.8.9";
  attributed.via = "game_dir";

  JavaProcess bare;
  bare.pid = 5;
  bare.name = "java.exe";
  bare.imagePath = "C:\\j\\java.exe";
  bare.wmiFound = true;
  bare.commandLineSource = "peb";
  bare.args = {"Main"};
  bare.launcher = "other";
  bare.via = "main_class";

  std::ostringstream out;
  // The three processes cover each fallback. No image gives (unavailable), no command line source
  // gives unavailable, no signals gives none, and an empty launcher gives the unknown attribution.
  // The window line appears only for a non-empty title. The bare process has an image path but
  // wmiHasPath is false, so its wmi line still says exe=no.
  writeJavaProcessLines(out, {titleOnly, attributed, bare}, "", false);
  EXPECT_EQ(out.str(),
            "  pid 1234  Launcher.exe\n"
            "    image: (unavailable)\n"
            "    wmi: absent exe=no cmdline=no\n"
            "    command line: unavailable args=0\n"
            "    signals: window_title\n"
            "    window: Minecraft* 1.20.1 - \xC3\xBC\n"
            "    attribution: unknown via unknown (no rule matched)\n"
            "  pid 77  javaw.exe\n"
            "    image: C:\\Program Files\\Java\\bin\\javaw.exe\n"
            "    wmi: found exe=yes cmdline=yes\n"
            "    command line: wmi args=3\n"
            "    signals: java_process arguments\n"
            "    attribution: lunar via game_dir version 1.8.9\n"
            "  pid 5  java.exe\n"
            "    image: C:\\j\\java.exe\n"
            "    wmi: found exe=no cmdline=no\n"
            "    command line: peb args=1\n"
            "    signals: none\n"
            "    attribution: other via main_class\n");
}

TEST(WriteJavaProcessLines, ShowsTheSnapshotErrorBeforeTheList) {
  std::ostringstream none;
  // A non-empty snapshot error is printed first, even when no process follows and the list says
  // none; an empty one prints no line at all.
  writeJavaProcessLines(none, {}, "CreateToolhelp32Snapshot failed 0x00000005 access denied", false);
  EXPECT_EQ(none.str(),
            "  snapshot error: CreateToolhelp32Snapshot failed 0x00000005 access denied\n"
            "  none\n");

  JavaProcess fromWmi;
  fromWmi.pid = 9;
  fromWmi.name = "java";
  fromWmi.wmiFound = true;
  fromWmi.signals = {"java_process"};
  std::ostringstream listed;
  writeJavaProcessLines(listed, {fromWmi}, "CreateToolhelp32Snapshot failed 0x00000008", false);
  EXPECT_EQ(listed.str(),
            "  snapshot error: CreateToolhelp32Snapshot failed 0x00000008\n"
            "  pid 9  java\n"
            "    image: (unavailable)\n"
            "    wmi: found exe=no cmdline=no\n"
            "    command line: unavailable args=0\n"
            "    signals: java_process\n"
            "    attribution: unknown via unknown (no rule matched)\n");
}

TEST(WriteJavaProcessLines, SaysWhenTheListIsCappedAndWhatWasNotOpened) {
  JavaProcess hostile;
  hostile.pid = 3;
  hostile.name = "javaw.exe";
  hostile.imagePath = "\\\\server\\share\\javaw.exe";
  hostile.commandLineSource = "peb";
  hostile.args = {"-javaagent:\\\\.\\pipe\\x", "Main"};
  hostile.signals = {"java_process"};
  hostile.launcher = "other";
  hostile.via = "main_class";
  std::ostringstream out;
  // With the capped flag, the notice comes before the processes. The last line names, by kind, the
  // share and pipe paths in the image and arguments that were not opened.
  writeJavaProcessLines(out, {hostile}, "", true);
  EXPECT_EQ(out.str(),
            "  capped: only the first 100 processes are listed\n"
            "  pid 3  javaw.exe\n"
            "    image: \\\\server\\share\\javaw.exe\n"
            "    wmi: absent exe=no cmdline=no\n"
            "    command line: peb args=2\n"
            "    signals: java_process\n"
            "    attribution: other via main_class\n"
            "    not opened: network share path, pipe path\n");
}

TEST(WriteLauncherLines, ShowsEachHitOrNone) {
  std::ostringstream none;
  writeLauncherLines(none, {});
  EXPECT_EQ(none.str(), "  none\n");

  std::ostringstream hits;
  // An empty path prints as (unknown), and the hits keep the order they were given.
  writeLauncherLines(hits, {{"official", "C:\\Users\\p\\AppData\\Roaming\\.minecraft", "scan"},
                            {"sklauncher", "", "running"}});
  EXPECT_EQ(hits.str(),
            "  [official] via scan at C:\\Users\\p\\AppData\\Roaming\\.minecraft\n"
            "  [sklauncher] via running at (unknown)\n");
}

class DiagnoseReport : public test_files::UserFoldersFixture {
 protected:
  // Every report starts with the official domain and a note that nothing is sent, followed by a
  // blank line.
  static std::string header() {
    return std::string(build_config::officialDomain) + " diagnose (local only, nothing is sent)\n\n";
  }
  // One line of the launcher locations: a folder of the prefix and whether
  // it is there.
  std::string location(const wchar_t* relative, bool present) const {
    return "  " + u8(path(relative)) + (present ? " -> present\n" : " -> missing\n");
  }
  // The same for a folder of the prefix that the test neither makes nor
  // removes: whether it is there is the prefix's own matter.
  std::string prefixLocation(const wchar_t* relative) const {
    const DWORD attributes = GetFileAttributesW(path(relative).c_str());
    // Only an existing directory counts as present; a file at that path or a failed lookup reads
    // as missing.
    return location(relative, attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  }
  // Every search root, in order. The fixture makes local\Programs and the
  // roaming Start Menu folder, so those and the folders holding them are
  // there.
  std::string allLocations() const {
    // The order must match the order in which the report lists its search roots, because the tests
    // compare whole text.
    return prefixLocation(L"pf") + prefixLocation(L"pf86") + location(L"local\\Programs", true) +
           location(L"local", true) + location(L"roaming", true) + prefixLocation(L"home") +
           location(L"roaming\\Microsoft\\Windows\\Start Menu\\Programs", true) +
           prefixLocation(L"data\\Microsoft\\Windows\\Start Menu\\Programs");
  }
};

TEST_F(DiagnoseReport, DescribesAComputerWithoutJavaOrLaunchers) {
  // A variable pointing at a file moves no root.
  test_files::writeFile(path(L"pf-file"), "x");
  // ProgramFiles now names a file, yet the expected report still lists the pf root of the prefix.
  setEnv(L"ProgramFiles", path(L"pf-file"));

  std::ostringstream out;
  runDiagnose(out);
  const std::string expected =
      header() +
      // The test prefix runs no Java process, so WMI answers with no row.
      "WMI: available hr=0x00000000 java/javaw matches=0\n"
      "\n"
      "java / minecraft processes (Toolhelp32):\n"
      "  none\n"
      "\n"
      "launcher locations scanned:\n" +
      allLocations() +
      "\n"
      "launchers detected:\n"
      "  none\n";
  EXPECT_EQ(out.str(), expected);
}

TEST_F(DiagnoseReport, ListsTheLaunchersFoundUnderEveryRootWhateverTheEnvironment) {
  // The .minecraft folder under roaming should be found as official and this setup file in home as
  // badlion, in that order.
  mkdir(L"roaming\\.minecraft");
  test_files::writeFile(path(L"home\\Badlion Client Setup.exe"), "MZ");
  // Unsetting these four variables must change neither the roots listed nor the launchers found.
  for (const wchar_t* unset : {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA", L"ProgramData"}) {
    setEnv(unset, std::nullopt);
  }

  std::ostringstream out;
  runDiagnose(out);
  const std::string report = out.str();
  const std::string tail =
      "\n"
      "launcher locations scanned:\n" +
      allLocations() +
      "\n"
      "launchers detected:\n"
      "  [official] via scan at " + u8(path(L"roaming\\.minecraft")) + "\n" +
      "  [badlion] via scan at " + u8(path(L"home\\Badlion Client Setup.exe")) + "\n";
  // Only the tail is compared, since the WMI and process sections depend on what runs on the
  // machine.
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  // The report ends its lines with a bare newline; a carriage return anywhere fails the test.
  EXPECT_EQ(report.find('\r'), std::string::npos);
}

TEST_F(DiagnoseReport, PrintsTheWholeReportWithARunningGameProcess) {
  const std::wstring gameDir = mkdir(L"roaming\\.minecraft");
  test_files::SleepingChild child;
  // The game folder lies in a known launcher folder and decides before the brand.
  test_files::startSleepingChild(child, L"dravik-rt", L"javaw.exe",
                             L"-Dminecraft.launcher.brand=lunar-client net.minecraft.client.main.Main --gameDir \"" +
                                 gameDir + L"\" --version 1.8.9 --accessToken secret");
  // If starting the child failed fatally, the test stops whatever was started and ends before any
  // report is made.
  if (HasFatalFailure()) return test_files::stopSleepingChild(child);
  const DWORD pid = child.info.dwProcessId;
  // What WMI itself tells about the child decides the "wmi:" and source texts.
  const WmiQueryResult wmi = queryJavaProcessesWmi();
  std::ostringstream out;
  runDiagnose(out);
  // The child is stopped as soon as the report is written, before any check runs.
  test_files::stopSleepingChild(child);

  const auto row = wmi.processes.find(pid);
  const bool found = row != wmi.processes.end();
  const bool hasPath = found && !row->second.executablePath.empty();
  // The image line shows WMI's path when WMI has one, else the path the child was started from.
  // The source is wmi when WMI gave a command line, else peb.
  const bool hasCommandLine = found && !row->second.commandLine.empty();
  // Only the argument count is printed, so the access token passed to the child never appears in
  // the report. The only launcher detected is the official one at the game folder, found by the
  // scan.
  const std::string expected =
      header() + wmiStatusLine(wmi) + "\n" +
      "\n"
      "java / minecraft processes (Toolhelp32):\n"
      "  pid " + std::to_string(pid) + "  javaw.exe\n" +
      "    image: " + u8(hasPath ? row->second.executablePath : child.path) + "\n" +
      "    wmi: " + (found ? "found" : "absent") + " exe=" + (hasPath ? "yes" : "no") +
      " cmdline=" + (hasCommandLine ? "yes" : "no") + "\n" +
      "    command line: " + (hasCommandLine ? "wmi" : "peb") + " args=9\n" +
      "    signals: java_process arguments\n"
      "    attribution: official via game_dir version 1.8.9\n"
      "\n"
      "launcher locations scanned:\n" +
      allLocations() +
      "\n"
      "launchers detected:\n"
      "  [official] via scan at " + u8(gameDir) + "\n";
  EXPECT_EQ(out.str(), expected);
}

}  // namespace

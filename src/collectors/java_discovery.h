// Finds the running Java and Minecraft processes from three sources: one WMI
// query, a process snapshot and the titles of visible windows. A command line
// comes from WMI or, when WMI has none, from the process's own memory.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collectors/java_arguments.h"

struct IWbemClassObject;

struct JavaProcess {
  std::uint32_t pid = 0;
  std::string name;       // executable name as the snapshot reports it
  std::string imagePath;  // empty when it could not be obtained
  std::vector<std::string> args;  // without the program itself, account values masked
  bool wmiFound = false;
  bool wmiHasPath = false;
  bool wmiHasCommandLine = false;
  std::string commandLineSource = "none";  // "wmi", "peb" or "none"
  std::string windowTitle;
  // "java_process", "image_path", "arguments", "window_title", in that order.
  std::vector<std::string> signals;
  std::string launcher = "unknown";
  std::string version;
  std::string via = "unknown";
};

// One Win32_Process row; a property that is not a string reads as empty.
struct WmiProcess {
  std::wstring name;
  std::wstring executablePath;
  std::wstring commandLine;
};

// Most processes one discovery describes: a player who starts thousands of
// Java processes gets this many reported and a note.
inline constexpr std::size_t javaProcessCap = 100;

// Most WMI rows one query reads: a row holds a command line and a path of up
// to 32,767 characters each, and a player can start Java processes by the
// thousand. A process without a row loses nothing while the snapshot works
// (its command line is read from its own memory); without the snapshot, the
// rows kept are already more than the processes listed.
inline constexpr std::size_t wmiRowCap = 2 * javaProcessCap;

struct WmiQueryResult {
  bool ok = false;  // the query ran and gave a row enumerator
  HRESULT hr = 0;   // result of the last COM call made
  std::unordered_map<std::uint32_t, WmiProcess> processes;
  bool stopped = false;  // the stop predicate ended the reading of the rows
  bool capped = false;   // a row was left unread at `wmiRowCap`
};

// The rows of a query, one at a time: `next` moves to the following row
// (false when there is none), `read` fills the texts of the current one and
// gives its process id.
struct WmiRowSource {
  std::function<bool()> next;
  std::function<std::uint32_t(WmiProcess& row)> read;
};

// Process id to the title of its last visible window that names the game.
using WindowTitleMap = std::unordered_map<std::uint32_t, std::string>;

// Most processes whose window title is kept, and the most characters read
// of one title.
inline constexpr std::size_t windowTitleCap = 1024;
inline constexpr int windowTitleChars = 1024;

// What collectWindowTitles fills, window by window.
struct WindowTitleScan {
  WindowTitleMap titles;
  std::function<bool()> stop;  // asked before each window; none never stops
  std::size_t cap = windowTitleCap;
  bool stopped = false;  // the enumeration was ended by `stop`
  bool capped = false;   // a title of a further process was left out at `cap`
};

// Given each Java process as discovery finds it, in snapshot order, with
// `kept` false for those past `javaProcessCap`, which are not reported.
// Each is checked the moment it is found: a flood of processes started
// after the game cannot spend the time its arguments need before they are
// looked at, and a hundred decoys started before it cannot keep them from
// the rules. False ends the discovery (the deadline passed); a kept
// process is listed all the same.
using JavaProcessCheck = std::function<bool(const JavaProcess& process, bool kept)>;

// The Java processes WMI knows of. Never fails as such: see `ok` and `hr`.
// `stop` (when set) is asked before each row.
WmiQueryResult queryJavaProcessesWmi(const std::function<bool()>& stop = std::function<bool()>());
// The Java and Minecraft processes, in snapshot order, never this program's
// own. `stop` is asked before each window of the title scan and before each
// process; `stopped` is set when it answered true (a stop among the windows
// gives no process). Each process found is given to `check` (when set).
// `capped` is set when more than `javaProcessCap` were found: the rest are
// left out of the list (without a check they are not even read); also when
// window titles were left out at `windowTitleCap`. `error` only when the
// snapshot could not be taken, in which case the WMI rows alone are
// reported. Neither flag is ever reset.
std::vector<JavaProcess> findJavaProcesses(const WmiQueryResult& wmi, const std::vector<LauncherLocation>& locations,
                                           const std::function<bool()>& stop, bool& stopped, bool& capped,
                                           std::string& error, const JavaProcessCheck& check = JavaProcessCheck());
// The WMI-only list used when no snapshot can be taken, capped and checked
// the same way; `stop` is asked before each row.
std::vector<JavaProcess> javaProcessesFromWmi(const WmiQueryResult& wmi, const WindowTitleMap& titles,
                                              const std::vector<LauncherLocation>& locations,
                                              const std::function<bool()>& stop, bool& stopped, bool& capped,
                                              const JavaProcessCheck& check = JavaProcessCheck());

// EnumWindows callback; `scan` is a WindowTitleScan*. Continues until the
// scan's stop answers true. Windows of this program are skipped.
BOOL CALLBACK collectWindowTitles(HWND window, LPARAM scan);
// True when a window title names the game or one of its launchers.
bool titleNamesGame(const std::string& title);

// The command line of another process, read from its environment block;
// empty on any failure.
std::wstring readProcessCommandLine(std::uint32_t pid);
// Arguments as UTF-8, without the program itself.
std::vector<std::string> splitCommandLine(const std::wstring& commandLine);
// Masks the values of the account options a Minecraft launch line can carry
// (name, ids, tokens, session, profile properties, and the legacy password
// and proxy credentials), in every form the game's option parser takes as
// one of them: "--opt value" and "--opt=value", the option also abbreviated
// to at least four letters ("--accessTok"), and "-opt value" and "-opt=value"
// with the full name; case-sensitive, as the game reads them. The values the
// JVM takes for its own options before the main class ("-cp <path>") are not
// read as options. Every argument list taken from another process goes
// through it before anything looks at it.
void redactJavaArgs(std::vector<std::string>& args);

// A string property of a WMI row; empty when it is not a non-null string.
std::wstring wmiString(IWbemClassObject* object, const wchar_t* property);
// The process id held by a ProcessId variant that Get returned `got` for; 0
// when the call failed or the variant holds no 32-bit integer.
std::uint32_t wmiProcessId(HRESULT got, const VARIANT& value);
// Reads rows until there are none left or `stop` (when set, asked before
// each row) answers true. Once `cap` rows are kept the reading ends: a row
// after that is only moved to, never read, and sets `capped`.
void readWmiRows(const WmiRowSource& rows, WmiQueryResult& result, const std::function<bool()>& stop,
                 std::size_t cap = wmiRowCap);
// Stores one row; id 0 is dropped and a repeated id takes the later texts.
// A new id once `cap` rows are kept is dropped and sets `capped`.
void storeWmiRow(WmiQueryResult& result, std::uint32_t pid, WmiProcess row, std::size_t cap = wmiRowCap);

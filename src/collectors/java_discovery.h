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
#include "collectors/source_shares.h"
#include "foundation/memory_budget.h"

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

// Most processes one discovery lists: a player who starts thousands of Java
// processes gets this many reported and a note; the rest are still matched
// against the rules.
inline constexpr std::size_t javaProcessCap = budget::javaProcesses;

// WMI rows kept of any Java process. Past them a row is kept only when its
// command line holds the pattern of a "jvm_arg" rule, up to as many again:
// a row holds a command line and a path of up to 32,767 characters each
// (128 KiB), and a player can start Java processes by the thousand. A
// process without a row loses nothing while its memory can be read: its
// command line is read from there.
inline constexpr std::size_t wmiRowCap = budget::wmiRows;
static_assert(2 * wmiRowCap <= budget::wmiRowsKept, "the rows kept past the cap are in the memory budget");

struct WmiQueryResult {
  bool ok = false;  // the query ran and gave a row enumerator
  HRESULT hr = 0;   // result of the last COM call made (wmiTimedOut, wmiRefused: see below)
  std::unordered_map<std::uint32_t, WmiProcess> processes;
  bool stopped = false;  // the stop ended the query before its end; the rows read are kept
  bool capped = false;   // a row was left out past the caps
};

// The hr of a connection or query that did not answer before the stop
// (HRESULT_FROM_WIN32(ERROR_TIMEOUT)), and of a query not even tried
// because earlier calls held up by the player are still blocked
// (HRESULT_FROM_WIN32(ERROR_BUSY)).
inline constexpr HRESULT wmiTimedOut = static_cast<HRESULT>(0x800705B4);
inline constexpr HRESULT wmiRefused = static_cast<HRESULT>(0x800700AA);

// True when a row's command line holds what a rule looks for: such a row is
// kept past wmiRowCap.
using WmiRowFlagged = std::function<bool(const std::wstring& commandLine)>;

enum class WmiNext { row, timedOut, end };

// The WMI calls of one query. All of them are made, in order, on one thread
// of their own: the player can stop or suspend the WMI service, and a call
// to it can then wait without end.
struct WmiCalls {
  // COM, the connection and the query: S_OK, or the failing call's result.
  std::function<HRESULT()> open;
  // Waits at most `waitMilliseconds` for the next row and reads it.
  std::function<WmiNext(long waitMilliseconds, std::uint32_t& pid, WmiProcess& row)> next;
  // Releases what `open` made.
  std::function<void()> close;
};

// Longest wait of one `next`: between two, the query's thread sees that the
// scan gave it up.
inline constexpr long wmiNextWaitMilliseconds = 100;
// Rows the query's thread may read ahead of the phase.
inline constexpr std::size_t wmiRowsAhead = budget::wmiRowsAhead;

// The Windows calls: COM in the multithreaded apartment of the query's
// thread, WbemLocator, ConnectServer on ROOT\CIMV2, a semi-synchronous
// ExecQuery (WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY) and Next
// with a time-out.
WmiCalls windowsWmiCalls();
// Runs `calls` on a thread of their own; this thread takes the rows as they
// come, asking `stop` before each row and between waits. Once it answers
// true the query is given up on (its thread ends when its call returns) and
// the rows read so far are kept: `stopped`, and when the connection or the
// query had not answered yet, `ok` false with `hr` wmiTimedOut.
WmiQueryResult queryWmi(const WmiCalls& calls, const WmiRowFlagged& flagged, const StopPredicate& stop);
// The Java processes WMI knows of. Never fails as such: see `ok` and `hr`.
// Without a stop it waits for the query's end.
WmiQueryResult queryJavaProcessesWmi(const StopPredicate& stop = StopPredicate(),
                                     const WmiRowFlagged& flagged = WmiRowFlagged());

// Process id to the title of its last visible window that names the game.
using WindowTitleMap = std::unordered_map<std::uint32_t, std::string>;

// Processes whose title is kept with its text, the most processes with a
// game title kept at all (past windowTitleCap, with an empty title: enough
// to select them), and the most characters read of one title.
inline constexpr std::size_t windowTitleCap = budget::windowTitles;
inline constexpr std::size_t windowTitlePidCap = budget::windowTitlePids;
inline constexpr int windowTitleChars = 1024;

// What collectWindowTitles fills, window by window.
struct WindowTitleScan {
  WindowTitleMap titles;
  std::function<bool()> stop;  // asked before each window; none never stops
  std::size_t cap = windowTitleCap;
  std::size_t pidCap = windowTitlePidCap;
  bool stopped = false;  // the enumeration was ended by `stop`
  bool capped = false;   // a process with a game title was left out at `pidCap`
};

// EnumWindows callback; `scan` is a WindowTitleScan*. Continues until the
// scan's stop answers true. Windows of this program are skipped.
BOOL CALLBACK collectWindowTitles(HWND window, LPARAM scan);
// Records one game title of a process: a later one replaces an earlier one;
// a new process past `cap` is kept without its title, past `pidCap` left out.
void recordWindowTitle(WindowTitleScan& scan, std::uint32_t pid, std::string title);
// True when a window title names the game or one of its launchers.
bool titleNamesGame(const std::string& title);

// Given each Java process the moment it is found: `listed` is false for
// those past javaProcessCap, which are not reported; `stop` is the process's
// own share of the walk (its command line, final paths and arguments).
using JavaProcessFound = std::function<void(const JavaProcess& process, bool listed, const StopPredicate& stop)>;

// One walk of the processes and what it came to.
struct JavaWalk {
  const WmiQueryResult* wmi = nullptr;
  const WindowTitleMap* titles = nullptr;
  const std::vector<LauncherLocation>* locations = nullptr;
  FinalPathLookup lookup = finalPathHere;
  JavaProcessFound found;
  // Processes past javaProcessCap are still found (for their arguments);
  // otherwise the walk ends at the cap.
  bool pastCap = false;
  bool stopped = false;     // the walk's stop ended it
  bool shareSpent = false;  // a process's share ended its work part way
  bool capped = false;      // more than javaProcessCap were found
  std::string error;        // the snapshot could not be taken: the WMI rows were walked instead
};

// Walks the process snapshot, in its order, never this program's own
// process. Each entry is a source with its share of the walk's time (until
// `end`, by the rule of source_shares.h), so that processes made to cost
// much cannot keep the ones after them from being looked at; `stop` is asked
// before each entry. Without a snapshot, walks the WMI rows instead.
void walkJavaProcesses(JavaWalk& walk, const StopPredicate& stop, SteadyTime end = noShareEnd,
                       std::function<SteadyTime()> now = {});
// The walk of the WMI rows alone (no snapshot): every row is a Java process.
void walkWmiRows(JavaWalk& walk, const StopPredicate& stop, SteadyTime end = noShareEnd,
                 std::function<SteadyTime()> now = {});

// The window titles, then the walk, as a list of the processes listed (the
// diagnose report). `stopped`, `capped` and `error` as in JavaWalk; neither
// flag is ever reset.
std::vector<JavaProcess> findJavaProcesses(const WmiQueryResult& wmi, const std::vector<LauncherLocation>& locations,
                                           const StopPredicate& stop, bool& stopped, bool& capped,
                                           std::string& error);

// The command line of another process, read from its environment block;
// empty on any failure. Only committed private memory of the process is
// read: a view of a file (which the player may keep on a share that never
// answers) is not.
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
// Stores one row; id 0 is dropped and a repeated id takes the later texts.
// A new id once `cap` rows are kept is kept only when `flagged` answers true
// for its command line, while fewer than twice `cap` are kept; a row left
// out sets `capped`.
void storeWmiRow(WmiQueryResult& result, std::uint32_t pid, WmiProcess row, const WmiRowFlagged& flagged,
                 std::size_t cap = wmiRowCap);

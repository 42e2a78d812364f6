#include "collectors/java_discovery.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wbemidl.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "foundation/worker_lane.h"

namespace {

const wchar_t* const javaProcessQuery =
    L"SELECT ProcessId,Name,CommandLine,ExecutablePath FROM Win32_Process WHERE Name=\"java.exe\" OR "
    L"Name=\"javaw.exe\"";

const char* const javaImageNames[] = {"java.exe", "javaw.exe"};
const char* const titleMarkers[] = {"minecraft", "lunar", "badlion"};
const char* const imageMarkers[] = {"lunar", "badlion", "minecraft"};
// Account values: the player's name, ids and tokens. "--session" carries
// "token:<access token>:<uuid>"; the property options carry JSON that can
// hold further tokens; "password" and the proxy credentials are read by old
// game versions. Written without the "--" they follow.
const char* const redactedJavaOptions[] = {
    "username",       "uuid",              "accessToken", "session",   "xuid",      "clientId",
    "userProperties", "profileProperties", "password",    "proxyUser", "proxyPass",
};
const char* const maskedValue = "***";
// The game's option parser takes any unambiguous abbreviation of an option
// ("--accessTok", "--sess"), so an abbreviation is masked as the option is.
// Shorter ones are not: too many other options begin the same way.
constexpr std::size_t shortestMaskedAbbreviation = 4;

// True when `name` (an option without its dashes) is one of the masked
// options or, when `abbreviated` is allowed, an abbreviation of one.
bool namesMaskedOption(const std::string& name, bool abbreviated) {
  if (name.size() < shortestMaskedAbbreviation) return false;
  for (const char* option : redactedJavaOptions) {
    const std::size_t length = std::strlen(option);
    if (length < name.size() || (!abbreviated && length != name.size())) continue;
    if (name.compare(0, name.size(), option, name.size()) == 0) return true;
  }
  return false;
}

// True when `arg` is a masked option written as "--name" or "-name", with or
// without "=value". The game also reads "-name" as "--name", but only the
// full name is taken in that form: an abbreviation after one dash would take
// JVM options ("-client") for account options and mask the main class after
// them.
bool isMaskedOption(const std::string& arg) {
  const bool doubleDash = arg.compare(0, 2, "--") == 0;
  const std::size_t dashes = doubleDash ? 2 : 1;
  if (arg.size() <= dashes || arg[0] != '-') return false;
  const std::size_t equals = arg.find('=');
  return namesMaskedOption(arg.substr(dashes, equals == std::string::npos ? std::string::npos : equals - dashes),
                           doubleDash);
}

// COM objects released however the reading ends.
struct ComRelease {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface>
using ComPtr = std::unique_ptr<Interface, ComRelease>;

// Memory Windows allocated with LocalAlloc.
struct LocalFreed {
  void operator()(void* memory) const { LocalFree(memory); }
};

// A VARIANT cleared however the reading ends.
struct ClearedVariant {
  VARIANT value;
  ClearedVariant() { VariantInit(&value); }
  ClearedVariant(const ClearedVariant&) = delete;
  ClearedVariant& operator=(const ClearedVariant&) = delete;
  ~ClearedVariant() { VariantClear(&value); }
};

bool containsAny(const std::string& lowered, const char* const (&markers)[3]) {
  for (const char* marker : markers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool isJavaName(const std::string& exeName) {
  const std::string lowered = asciiLower(exeName);
  for (const char* name : javaImageNames) {
    if (lowered == name) return true;
  }
  return false;
}

// ---- Reading another process's command line from its environment block.

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looked up once; a failed lookup is kept too, so it is not retried.
NtQueryInformationProcessFn ntQueryInformationProcess() {
  static const NtQueryInformationProcessFn function = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return NtQueryInformationProcessFn(nullptr);
    return reinterpret_cast<NtQueryInformationProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  }();
  return function;
}

// Layout of the 64-bit structures involved: this program and the processes
// it reads are 64-bit (a 32-bit process also has a 64-bit block).
static_assert(sizeof(void*) == 8, "the environment block offsets are those of 64-bit Windows");
constexpr ULONG processBasicInformationClass = 0;
constexpr ULONG processBasicInformationSize = 48;
constexpr std::size_t pebBaseAddressOffset = 8;
constexpr std::size_t pebReadSize = 712;
constexpr std::size_t processParametersOffset = 0x20;
constexpr std::size_t processParametersReadSize = 128;
constexpr std::size_t commandLineLengthOffset = 0x70;
constexpr std::size_t commandLineBufferOffset = 0x78;

std::uint64_t pointerAt(const unsigned char* bytes, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// True when `size` bytes at `address` lie in one region of committed
// private memory of the process. The player writes the pointers read here
// and can aim them at a view of a file kept on a share that never answers
// (or behind a link to one): reading a page of it that is not in memory
// would wait for that share. Private memory is in memory or in the paging
// file, and the real blocks always lie there.
bool inPrivateMemory(HANDLE process, std::uint64_t address, std::size_t size) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQueryEx(process, reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)), &region,
                     sizeof region) != sizeof region) {
    return false;
  }
  if (region.State != MEM_COMMIT || region.Type != MEM_PRIVATE) return false;
  const std::uint64_t base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
  return address >= base && address - base <= region.RegionSize && size <= region.RegionSize - (address - base);
}

bool readMemory(HANDLE process, std::uint64_t address, void* buffer, std::size_t size, SIZE_T* read = nullptr) {
  if (!inPrivateMemory(process, address, size)) return false;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)), buffer, size,
                           read) != FALSE;
}

std::wstring commandLineOfHandle(HANDLE process, NtQueryInformationProcessFn query) {
  unsigned char basic[processBasicInformationSize] = {};
  ULONG returned = 0;
  if (query(process, processBasicInformationClass, basic, processBasicInformationSize, &returned) != 0) {
    return std::wstring();
  }
  const std::uint64_t peb = pointerAt(basic, pebBaseAddressOffset);
  if (peb == 0) return std::wstring();

  unsigned char pebBytes[pebReadSize] = {};
  if (!readMemory(process, peb, pebBytes, sizeof pebBytes)) return std::wstring();
  const std::uint64_t parameters = pointerAt(pebBytes, processParametersOffset);
  if (parameters == 0) return std::wstring();

  unsigned char parameterBytes[processParametersReadSize] = {};
  if (!readMemory(process, parameters, parameterBytes, sizeof parameterBytes)) return std::wstring();
  std::uint16_t length = 0;
  std::memcpy(&length, parameterBytes + commandLineLengthOffset, sizeof length);
  const std::uint64_t buffer = pointerAt(parameterBytes, commandLineBufferOffset);
  if (buffer == 0 || length == 0) return std::wstring();

  // The UNICODE_STRING length is in bytes and carries no terminator. Only
  // whole characters are read: an odd length from a damaged or hostile block
  // would otherwise spill one byte over the text's terminator.
  std::wstring commandLine(length / 2, L'\0');
  SIZE_T read = 0;
  if (commandLine.empty() ||
      !readMemory(process, buffer, &commandLine[0], commandLine.size() * sizeof(wchar_t), &read) || read == 0) {
    return std::wstring();
  }
  commandLine.resize(read / 2);
  return commandLine;
}

// ---- WMI.

std::wstring bstrText(BSTR text) {
  // Up to the first NUL, as a C string would read.
  return text == nullptr ? std::wstring() : std::wstring(text);
}

// The COM objects of one query, made and released on the query's thread.
struct WmiObjects {
  std::optional<ComScope> com;
  ComPtr<IWbemLocator> locator;
  ComPtr<IWbemServices> services;
  ComPtr<IEnumWbemClassObject> rows;
};

HRESULT openWmi(WmiObjects& objects) {
  objects.com.emplace(COINIT_MULTITHREADED);
  // Fails harmlessly when security was already set for this process.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                       nullptr, EOAC_NONE, nullptr);
  IWbemLocator* createdLocator = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(WbemLocator), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWbemLocator),
                                reinterpret_cast<void**>(&createdLocator));
  objects.locator.reset(createdLocator);
  if (FAILED(hr)) return hr;
  if (objects.locator == nullptr) return E_POINTER;

  IWbemServices* connected = nullptr;
  BSTR wmiNamespace = SysAllocString(L"ROOT\\CIMV2");
  hr = objects.locator->ConnectServer(wmiNamespace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &connected);
  SysFreeString(wmiNamespace);
  objects.services.reset(connected);
  if (FAILED(hr)) return hr;
  if (objects.services == nullptr) return E_POINTER;

  CoSetProxyBlanket(objects.services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  IEnumWbemClassObject* enumerator = nullptr;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(javaProcessQuery);
  // Semi-synchronous: the call returns at once, and each row is waited for
  // by Next with a time-out.
  hr = objects.services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   &enumerator);
  SysFreeString(query);
  SysFreeString(language);
  objects.rows.reset(enumerator);
  if (FAILED(hr)) return hr;
  return objects.rows == nullptr ? E_POINTER : hr;
}

WmiNext nextWmiRow(WmiObjects& objects, long waitMilliseconds, std::uint32_t& pid, WmiProcess& row) {
  IWbemClassObject* next = nullptr;
  ULONG returned = 0;
  const HRESULT got = objects.rows->Next(waitMilliseconds, 1, &next, &returned);
  const ComPtr<IWbemClassObject> current(next);
  if (got == WBEM_S_TIMEDOUT && current == nullptr) return WmiNext::timedOut;
  if (got != S_OK || returned == 0 || current == nullptr) return WmiNext::end;
  {
    ClearedVariant id;
    pid = wmiProcessId(current->Get(L"ProcessId", 0, &id.value, nullptr, nullptr), id.value);
  }
  row.name = wmiString(current.get(), L"Name");
  row.commandLine = wmiString(current.get(), L"CommandLine");
  row.executablePath = wmiString(current.get(), L"ExecutablePath");
  return WmiNext::row;
}

// What the query's thread hands over to the phase.
struct WmiFeed {
  std::mutex lock;
  std::condition_variable room;  // the phase took rows
  bool opened = false;           // `open` returned
  HRESULT hr = 0;
  std::vector<std::pair<std::uint32_t, WmiProcess>> rows;  // read, not yet taken
};

// On the query's thread.
void readWmiQuery(const WmiCalls& calls, WmiFeed& feed, const LaneSignal& signal) {
  // What `open` made is released on this thread, however the reading ends.
  struct Closed {
    const WmiCalls& calls;
    ~Closed() {
      if (calls.close) calls.close();
    }
  } closed{calls};
  const HRESULT hr = calls.open();
  {
    const std::lock_guard<std::mutex> held(feed.lock);
    feed.hr = hr;
    feed.opened = true;
  }
  wakeWaiter(signal);
  if (SUCCEEDED(hr)) {
    while (!givenUp(signal)) {
      std::uint32_t pid = 0;
      WmiProcess row;
      const WmiNext next = calls.next(wmiNextWaitMilliseconds, pid, row);
      if (next == WmiNext::timedOut) continue;
      if (next == WmiNext::end) break;
      {
        std::unique_lock<std::mutex> held(feed.lock);
        while (feed.rows.size() >= wmiRowsAhead && !givenUp(signal)) feed.room.wait_for(held, laneWaitSlice);
        feed.rows.emplace_back(pid, std::move(row));
      }
      wakeWaiter(signal);
    }
  }
}

// ---- Discovery.

void attribute(JavaProcess& process, const std::wstring& imagePath, const JavaWalk& walk, const StopPredicate& stop) {
  const LauncherAttribution attribution = attributeLauncher(imagePath, process.args, *walk.locations, walk.lookup, stop);
  process.launcher = attribution.launcher;
  process.version = attribution.version;
  process.via = attribution.via;
}

bool hasTitle(const JavaWalk& walk, std::uint32_t pid, const std::string** title) {
  if (walk.titles == nullptr) return false;
  const auto found = walk.titles->find(pid);
  if (found == walk.titles->end()) return false;
  *title = &found->second;
  return true;
}

// One snapshot entry; false when nothing marks it as a Java or game process.
bool javaProcessOfEntry(std::uint32_t pid, const std::wstring& exeFile, const JavaWalk& walk,
                        const StopPredicate& stop, JavaProcess& process) {
  const std::string exeName = toUtf8(exeFile);
  const bool javaName = isJavaName(exeName);

  const auto row = walk.wmi->processes.find(pid);
  const WmiProcess* wmiRow = row == walk.wmi->processes.end() ? nullptr : &row->second;
  const bool wmiHasPath = wmiRow != nullptr && !wmiRow->executablePath.empty();
  const std::wstring imagePath = wmiHasPath ? wmiRow->executablePath : imagePathOfPid(pid);
  const bool wmiHasCommandLine = wmiRow != nullptr && !wmiRow->commandLine.empty();
  std::string source = wmiHasCommandLine ? "wmi" : "none";
  std::vector<std::string> args = wmiHasCommandLine ? splitCommandLine(wmiRow->commandLine)
                                                    : std::vector<std::string>();

  const std::string imagePathUtf8 = toUtf8(imagePath);
  const bool imageMarker = containsAny(asciiLower(imagePath.empty() ? exeName : imagePathUtf8), imageMarkers);
  bool argsMinecraft = isMinecraftJava(std::string(), args);
  const std::string* title = nullptr;
  const bool titled = hasTitle(walk, pid, &title);
  if (!javaName && !imageMarker && !argsMinecraft && !titled) return false;

  // The environment block is read only for a selected process WMI said
  // nothing about.
  if (!wmiHasCommandLine) {
    const std::wstring commandLine = readProcessCommandLine(pid);
    if (!commandLine.empty()) {
      source = "peb";
      args = splitCommandLine(commandLine);
      argsMinecraft = isMinecraftJava(std::string(), args);
    }
  }
  redactJavaArgs(args);

  process = JavaProcess();
  process.pid = pid;
  process.name = exeName;
  process.imagePath = imagePathUtf8;
  process.wmiFound = wmiRow != nullptr;
  process.wmiHasPath = wmiHasPath;
  process.wmiHasCommandLine = wmiHasCommandLine;
  process.commandLineSource = source;
  process.args = std::move(args);
  if (javaName) process.signals.push_back("java_process");
  if (imageMarker) process.signals.push_back("image_path");
  if (argsMinecraft) process.signals.push_back("arguments");
  if (titled) {
    process.signals.push_back("window_title");
    process.windowTitle = *title;
  }
  attribute(process, imagePath, walk, stop);
  return true;
}

// A WMI row as a process, when no snapshot could be taken.
JavaProcess javaProcessOfRow(std::uint32_t pid, const WmiProcess& row, const JavaWalk& walk,
                             const StopPredicate& stop) {
  JavaProcess process;
  process.pid = pid;
  process.name = row.name.empty() ? std::string("java") : toUtf8(row.name);
  process.imagePath = toUtf8(row.executablePath);
  process.wmiFound = true;
  process.wmiHasPath = !row.executablePath.empty();
  process.wmiHasCommandLine = !row.commandLine.empty();
  std::wstring commandLine = row.commandLine;
  if (commandLine.empty()) {
    commandLine = readProcessCommandLine(pid);
    process.commandLineSource = commandLine.empty() ? "none" : "peb";
  } else {
    process.commandLineSource = "wmi";
  }
  process.args = splitCommandLine(commandLine);
  redactJavaArgs(process.args);
  const std::string* title = nullptr;
  if (hasTitle(walk, pid, &title)) {
    process.signals.push_back("window_title");
    process.windowTitle = *title;
  }
  // The query itself asked only for the Java image names.
  process.signals.push_back("java_process");
  attribute(process, row.executablePath, walk, stop);
  return process;
}

// The walk's entries as sources of its time, each found process handed on.
struct WalkRun {
  JavaWalk& walk;
  SourceShares entries;
  std::size_t found = 0;

  // Starts the next entry's share; false once the walk must end.
  bool nextEntry() {
    if (startSource(entries)) return true;
    walk.stopped = true;
    return false;
  }
  // After an entry: false once the walk ends here (at the cap, with nobody
  // wanting the processes past it).
  bool hand(const JavaProcess& process, const StopPredicate& stop) {
    const bool listed = found < javaProcessCap;
    if (!listed) walk.capped = true;
    if (listed || walk.pastCap) {
      ++found;
      if (walk.found) walk.found(process, listed, stop);
    }
    if (entries.shareSpent) walk.shareSpent = true;
    return listed || walk.pastCap;
  }
};

}  // namespace

std::wstring wmiString(IWbemClassObject* object, const wchar_t* property) {
  ClearedVariant value;
  if (object->Get(property, 0, &value.value, nullptr, nullptr) != S_OK || value.value.vt != VT_BSTR) {
    return std::wstring();
  }
  return bstrText(value.value.bstrVal);
}

std::uint32_t wmiProcessId(HRESULT got, const VARIANT& value) {
  if (got != S_OK) return 0;
  if (value.vt == VT_I4) return static_cast<std::uint32_t>(value.lVal);
  if (value.vt == VT_UI4) return value.ulVal;
  return 0;
}

void storeWmiRow(WmiQueryResult& result, std::uint32_t pid, WmiProcess row, const WmiRowFlagged& flagged,
                 std::size_t cap) {
  if (pid == 0) return;
  const auto known = result.processes.find(pid);
  if (known != result.processes.end()) {
    known->second = std::move(row);
    return;
  }
  const std::size_t kept = result.processes.size();
  // Past the cap a row stays only for what a rule looks for in it, within
  // room of its own: a flood of such rows cannot grow the map without end.
  if (kept < cap || (kept < 2 * cap && flagged && flagged(row.commandLine))) {
    result.processes.emplace(pid, std::move(row));
    return;
  }
  result.capped = true;
}

WmiCalls windowsWmiCalls() {
  const auto objects = std::make_shared<WmiObjects>();
  WmiCalls calls;
  calls.open = [objects] { return openWmi(*objects); };
  calls.next = [objects](long wait, std::uint32_t& pid, WmiProcess& row) {
    return nextWmiRow(*objects, wait, pid, row);
  };
  calls.close = [objects] {
    // Released in the order they were made in reverse, then COM itself.
    objects->rows.reset();
    objects->services.reset();
    objects->locator.reset();
    objects->com.reset();
  };
  return calls;
}

WmiQueryResult queryWmi(const WmiCalls& calls, const WmiRowFlagged& flagged, const StopPredicate& stop) {
  WmiQueryResult result;
  const auto feed = std::make_shared<WmiFeed>();
  bool opened = false;
  bool stopped = false;
  std::vector<std::pair<std::uint32_t, WmiProcess>> taken;
  const auto takeRows = [&]() -> bool {
    {
      const std::lock_guard<std::mutex> held(feed->lock);
      taken.swap(feed->rows);
      opened = feed->opened;
      result.hr = feed->hr;
    }
    feed->room.notify_all();
    // A player can start Java processes by the thousand: the stop is asked
    // before each row, and between waits while none comes.
    if (taken.empty() && !stopped && stop && stop()) stopped = true;
    for (auto& row : taken) {
      if (stopped) break;
      if (stop && stop()) {
        stopped = true;
        break;
      }
      storeWmiRow(result, row.first, std::move(row.second), flagged);
    }
    taken.clear();
    return stopped;
  };
  WorkerLane lane;
  const LaneEnd end = runOnLane(
      lane, [calls, feed](const LaneSignal& signal) { readWmiQuery(calls, *feed, signal); }, takeRows);
  if (end == LaneEnd::refused) {
    result.hr = wmiRefused;
    return result;
  }
  if (!opened) {
    // The connection or the query did not answer in time (or its thread
    // ended in an exception, out of memory).
    result.hr = end == LaneEnd::stopped ? wmiTimedOut : E_FAIL;
    result.stopped = end == LaneEnd::stopped;
    return result;
  }
  result.ok = SUCCEEDED(result.hr);
  result.stopped = stopped || end == LaneEnd::stopped;
  return result;
}

WmiQueryResult queryJavaProcessesWmi(const StopPredicate& stop, const WmiRowFlagged& flagged) {
  return queryWmi(windowsWmiCalls(), flagged, stop);
}

bool titleNamesGame(const std::string& title) {
  return containsAny(asciiLower(title), titleMarkers);
}

void recordWindowTitle(WindowTitleScan& scan, std::uint32_t pid, std::string title) {
  const auto known = scan.titles.find(pid);
  if (known != scan.titles.end()) {
    // One kept past the cap stays without its text.
    if (!known->second.empty()) known->second = std::move(title);
  } else if (scan.titles.size() < scan.cap) {
    scan.titles.emplace(pid, std::move(title));
  } else if (scan.titles.size() < scan.pidCap) {
    // Enough to select the process; the phase reports no title text.
    scan.titles.emplace(pid, std::string());
  } else {
    scan.capped = true;
  }
}

BOOL CALLBACK collectWindowTitles(HWND window, LPARAM scanParameter) {
  WindowTitleScan& scan = *reinterpret_cast<WindowTitleScan*>(scanParameter);
  // A player can open windows by the thousand; returning FALSE ends the
  // enumeration.
  if (scan.stop && scan.stop()) {
    scan.stopped = true;
    return FALSE;
  }
  if (!IsWindowVisible(window)) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // This program is never one of the processes it reports. Skipping its own
  // windows first also means no call below sends a message.
  if (pid == 0 || pid == GetCurrentProcessId()) return TRUE;
  // GetWindowTextW alone: for a window of another process it reads the
  // caption Windows keeps and sends no message, so a window whose thread
  // never answers (a hung or suspended process) cannot hold the scan.
  // (GetWindowTextLengthW may send WM_GETTEXTLENGTH.) A title is as long as
  // its window wants: only its start is read.
  wchar_t buffer[windowTitleChars + 1];
  const int copied = GetWindowTextW(window, buffer, windowTitleChars + 1);
  if (copied <= 0) return TRUE;
  std::string title = toUtf8(std::wstring_view(buffer, static_cast<std::size_t>(copied)));
  if (!titleNamesGame(title)) return TRUE;
  recordWindowTitle(scan, pid, std::move(title));
  return TRUE;
}

std::wstring readProcessCommandLine(std::uint32_t pid) {
  const NtQueryInformationProcessFn query = ntQueryInformationProcess();
  if (query == nullptr) return std::wstring();
  // PROCESS_QUERY_INFORMATION rather than its limited form: VirtualQueryEx,
  // which tells where the memory read lies, asks for it. Reading the memory
  // of a process asks for at least as much.
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return std::wstring();
  return commandLineOfHandle(process.get(), query);
}

std::vector<std::string> splitCommandLine(const std::wstring& commandLine) {
  std::vector<std::string> args;
  // An empty text would make Windows report this program's own path.
  if (commandLine.empty()) return args;
  int count = 0;
  // Freed however the copying ends, running out of memory included.
  const std::unique_ptr<LPWSTR, LocalFreed> parts(CommandLineToArgvW(commandLine.c_str(), &count));
  if (parts == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(toUtf8(parts.get()[i]));
  return args;
}

void redactJavaArgs(std::vector<std::string>& args) {
  // Options are recognised in the arguments as given: a value masked as
  // "***" must not hide an option right after it whose own value would
  // then be sent in clear (e.g. "--username --accessToken <token>").
  const std::vector<std::string> given = args;
  // What the JVM itself takes as a value ("-cp -accessToken", a folder of
  // that name) is no option: read as one it would mask the main class after
  // it, and the rules would not see which class runs.
  const JvmLaunch launch = jvmLaunchOf(given);
  std::size_t nextJvmValue = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (nextJvmValue < launch.optionValues.size() && launch.optionValues[nextJvmValue] == i) {
      ++nextJvmValue;
      continue;
    }
    const std::string& arg = given[i];
    if (!isMaskedOption(arg)) continue;
    const std::size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      if (i + 1 < args.size()) args[i + 1] = maskedValue;
    } else {
      // The option stays as written, abbreviated or not.
      args[i] = arg.substr(0, equals + 1) + maskedValue;
    }
  }
}

void walkWmiRows(JavaWalk& walk, const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now) {
  WalkRun run{walk, shareSources(stop, end, walk.wmi->processes.size(), std::move(now))};
  const StopPredicate rowStop = sourceStopOf(run.entries);
  for (const auto& entry : walk.wmi->processes) {
    // Each row may cost a read of the process's memory and final-path
    // lookups.
    if (!run.nextEntry()) break;
    if (entry.first == GetCurrentProcessId()) continue;
    if (!run.hand(javaProcessOfRow(entry.first, entry.second, walk, rowStop), rowStop)) break;
  }
}

void walkJavaProcesses(JavaWalk& walk, const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now) {
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    walk.error = winErrorText("CreateToolhelp32Snapshot", GetLastError());
    return walkWmiRows(walk, stop, end, std::move(now));
  }
  PROCESSENTRY32W entry;
  std::memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  // Counted first: each entry's share is cut from the entries left.
  std::size_t entries = 0;
  if (!Process32FirstW(snapshot.get(), &entry)) return;
  do {
    ++entries;
  } while (Process32NextW(snapshot.get(), &entry));

  WalkRun run{walk, shareSources(stop, end, entries, std::move(now))};
  const StopPredicate entryStop = sourceStopOf(run.entries);
  if (!Process32FirstW(snapshot.get(), &entry)) return;
  do {
    if (!run.nextEntry()) break;
    // Stored in a folder named after the game, this program would otherwise
    // count as one of its processes.
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == GetCurrentProcessId()) continue;
    JavaProcess process;
    if (!javaProcessOfEntry(entry.th32ProcessID, entry.szExeFile, walk, entryStop, process)) continue;
    if (!run.hand(process, entryStop)) break;
  } while (Process32NextW(snapshot.get(), &entry));
}

std::vector<JavaProcess> findJavaProcesses(const WmiQueryResult& wmi, const std::vector<LauncherLocation>& locations,
                                           const StopPredicate& stop, bool& stopped, bool& capped,
                                           std::string& error) {
  WindowTitleScan windows;
  windows.stop = stop;
  EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&windows));
  if (windows.capped) capped = true;
  std::vector<JavaProcess> processes;
  if (windows.stopped) {
    stopped = true;
    return processes;
  }
  JavaWalk walk;
  walk.wmi = &wmi;
  walk.titles = &windows.titles;
  walk.locations = &locations;
  walk.found = [&processes](const JavaProcess& process, bool listed, const StopPredicate&) {
    if (listed) processes.push_back(process);
  };
  walkJavaProcesses(walk, stop);
  if (walk.stopped) stopped = true;
  if (walk.capped) capped = true;
  if (!walk.error.empty()) error = walk.error;
  return processes;
}

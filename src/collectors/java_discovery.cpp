#include "collectors/java_discovery.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wbemidl.h>

#include <cstring>
#include <memory>
#include <utility>

#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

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

bool readMemory(HANDLE process, std::uint64_t address, void* buffer, std::size_t size, SIZE_T* read = nullptr) {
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

void readEnumeratedRows(IEnumWbemClassObject* rows, WmiQueryResult& result, const std::function<bool()>& stop) {
  ComPtr<IWbemClassObject> current;
  WmiRowSource source;
  source.next = [rows, &current] {
    current.reset();
    IWbemClassObject* next = nullptr;
    ULONG returned = 0;
    const HRESULT got = rows->Next(static_cast<long>(WBEM_INFINITE), 1, &next, &returned);
    current.reset(next);
    return got == S_OK && returned != 0 && current != nullptr;
  };
  source.read = [&current](WmiProcess& row) {
    std::uint32_t pid = 0;
    {
      ClearedVariant id;
      pid = wmiProcessId(current->Get(L"ProcessId", 0, &id.value, nullptr, nullptr), id.value);
    }
    row.name = wmiString(current.get(), L"Name");
    row.commandLine = wmiString(current.get(), L"CommandLine");
    row.executablePath = wmiString(current.get(), L"ExecutablePath");
    return pid;
  };
  readWmiRows(source, result, stop);
}

void queryWithCom(WmiQueryResult& result, const std::function<bool()>& stop) {
  IWbemLocator* createdLocator = nullptr;
  result.hr = CoCreateInstance(__uuidof(WbemLocator), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWbemLocator),
                               reinterpret_cast<void**>(&createdLocator));
  const ComPtr<IWbemLocator> locator(createdLocator);
  if (FAILED(result.hr) || locator == nullptr) return;

  IWbemServices* connected = nullptr;
  BSTR wmiNamespace = SysAllocString(L"ROOT\\CIMV2");
  result.hr = locator->ConnectServer(wmiNamespace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &connected);
  SysFreeString(wmiNamespace);
  const ComPtr<IWbemServices> services(connected);
  if (FAILED(result.hr) || services == nullptr) return;

  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  IEnumWbemClassObject* enumerator = nullptr;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(javaProcessQuery);
  result.hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                  &enumerator);
  SysFreeString(query);
  SysFreeString(language);
  const ComPtr<IEnumWbemClassObject> rows(enumerator);
  if (FAILED(result.hr) || rows == nullptr) return;

  result.ok = true;
  readEnumeratedRows(rows.get(), result, stop);
}

// ---- Discovery.

void attribute(JavaProcess& process, const std::wstring& imagePath,
               const std::vector<LauncherLocation>& locations) {
  const LauncherAttribution attribution = attributeLauncher(imagePath, process.args, locations);
  process.launcher = attribution.launcher;
  process.version = attribution.version;
  process.via = attribution.via;
}

// One snapshot entry; false when nothing marks it as a Java or game process.
bool javaProcessOfEntry(std::uint32_t pid, const std::wstring& exeFile, const WmiQueryResult& wmi,
                        const WindowTitleMap& titles, const std::vector<LauncherLocation>& locations,
                        JavaProcess& process) {
  const std::string exeName = toUtf8(exeFile);
  const bool javaName = isJavaName(exeName);

  const auto row = wmi.processes.find(pid);
  const WmiProcess* wmiRow = row == wmi.processes.end() ? nullptr : &row->second;
  const bool wmiHasPath = wmiRow != nullptr && !wmiRow->executablePath.empty();
  const std::wstring imagePath = wmiHasPath ? wmiRow->executablePath : imagePathOfPid(pid);
  const bool wmiHasCommandLine = wmiRow != nullptr && !wmiRow->commandLine.empty();
  std::string source = wmiHasCommandLine ? "wmi" : "none";
  std::vector<std::string> args = wmiHasCommandLine ? splitCommandLine(wmiRow->commandLine)
                                                    : std::vector<std::string>();

  const std::string imagePathUtf8 = toUtf8(imagePath);
  const bool imageMarker = containsAny(asciiLower(imagePath.empty() ? exeName : imagePathUtf8), imageMarkers);
  bool argsMinecraft = isMinecraftJava(std::string(), args);
  const auto title = titles.find(pid);
  const bool hasTitle = title != titles.end();
  if (!javaName && !imageMarker && !argsMinecraft && !hasTitle) return false;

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
  if (hasTitle) {
    process.signals.push_back("window_title");
    process.windowTitle = title->second;
  }
  attribute(process, imagePath, locations);
  return true;
}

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

void readWmiRows(const WmiRowSource& rows, WmiQueryResult& result, const std::function<bool()>& stop,
                 std::size_t cap) {
  for (;;) {
    // A player can start Java processes by the thousand: each row is one.
    if (stop && stop()) {
      result.stopped = true;
      return;
    }
    if (!rows.next()) return;
    // A row past the cap only tells that there were more: its texts (up to
    // 128 KiB) are not read, nor is any row after it.
    if (result.processes.size() >= cap) {
      result.capped = true;
      return;
    }
    WmiProcess row;
    const std::uint32_t pid = rows.read(row);
    storeWmiRow(result, pid, std::move(row), cap);
  }
}

void storeWmiRow(WmiQueryResult& result, std::uint32_t pid, WmiProcess row, std::size_t cap) {
  if (pid == 0) return;
  const auto known = result.processes.find(pid);
  if (known != result.processes.end()) {
    known->second = std::move(row);
    return;
  }
  if (result.processes.size() >= cap) {
    result.capped = true;
    return;
  }
  result.processes.emplace(pid, std::move(row));
}

WmiQueryResult queryJavaProcessesWmi(const std::function<bool()>& stop) {
  WmiQueryResult result;
  const ComScope com(COINIT_MULTITHREADED);
  // Fails harmlessly when security was already set for this process.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                       nullptr, EOAC_NONE, nullptr);
  queryWithCom(result, stop);
  return result;
}

bool titleNamesGame(const std::string& title) {
  return containsAny(asciiLower(title), titleMarkers);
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
  // windows first also means the text calls below never send a message: for
  // a window of another process they read the caption Windows keeps.
  if (pid == 0 || pid == GetCurrentProcessId()) return TRUE;
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return TRUE;
  // A title is as long as its window wants: only its start is read.
  const int kept = length < windowTitleChars ? length : windowTitleChars;
  std::wstring buffer(static_cast<std::size_t>(kept) + 1, L'\0');
  const int copied = GetWindowTextW(window, &buffer[0], kept + 1);
  if (copied <= 0) return TRUE;
  buffer.resize(static_cast<std::size_t>(copied < kept ? copied : kept));
  std::string title = toUtf8(buffer);
  if (!titleNamesGame(title)) return TRUE;
  const auto known = scan.titles.find(pid);
  if (known != scan.titles.end()) {
    known->second = std::move(title);
  } else if (scan.titles.size() >= scan.cap) {
    scan.capped = true;
  } else {
    scan.titles.emplace(pid, std::move(title));
  }
  return TRUE;
}

std::wstring readProcessCommandLine(std::uint32_t pid) {
  const NtQueryInformationProcessFn query = ntQueryInformationProcess();
  if (query == nullptr) return std::wstring();
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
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

std::vector<JavaProcess> javaProcessesFromWmi(const WmiQueryResult& wmi, const WindowTitleMap& titles,
                                              const std::vector<LauncherLocation>& locations,
                                              const std::function<bool()>& stop, bool& stopped, bool& capped,
                                              const JavaProcessCheck& check) {
  std::vector<JavaProcess> processes;
  for (const auto& entry : wmi.processes) {
    // Each row may cost a read of the process's memory and final-path
    // lookups.
    if (stop && stop()) {
      stopped = true;
      break;
    }
    if (entry.first == GetCurrentProcessId()) continue;
    const bool kept = processes.size() < javaProcessCap;
    if (!kept) {
      capped = true;
      // Past the cap a row is read only for the check.
      if (!check) break;
    }
    const WmiProcess& row = entry.second;
    JavaProcess process;
    process.pid = entry.first;
    process.name = row.name.empty() ? std::string("java") : toUtf8(row.name);
    process.imagePath = toUtf8(row.executablePath);
    process.wmiFound = true;
    process.wmiHasPath = !row.executablePath.empty();
    process.wmiHasCommandLine = !row.commandLine.empty();
    std::wstring commandLine = row.commandLine;
    if (commandLine.empty()) {
      commandLine = readProcessCommandLine(process.pid);
      process.commandLineSource = commandLine.empty() ? "none" : "peb";
    } else {
      process.commandLineSource = "wmi";
    }
    process.args = splitCommandLine(commandLine);
    redactJavaArgs(process.args);
    const auto title = titles.find(process.pid);
    if (title != titles.end()) {
      process.signals.push_back("window_title");
      process.windowTitle = title->second;
    }
    // The query itself asked only for the Java image names.
    process.signals.push_back("java_process");
    attribute(process, row.executablePath, locations);
    const bool goOn = !check || check(process, kept);
    if (kept) processes.push_back(std::move(process));
    if (!goOn) break;
  }
  return processes;
}

std::vector<JavaProcess> findJavaProcesses(const WmiQueryResult& wmi, const std::vector<LauncherLocation>& locations,
                                           const std::function<bool()>& stop, bool& stopped, bool& capped,
                                           std::string& error, const JavaProcessCheck& check) {
  WindowTitleScan windows;
  windows.stop = stop;
  EnumWindows(collectWindowTitles, reinterpret_cast<LPARAM>(&windows));
  // Titles left out may leave a process unselected, as the process cap does.
  if (windows.capped) capped = true;
  std::vector<JavaProcess> processes;
  if (windows.stopped) {
    stopped = true;
    return processes;
  }
  const WindowTitleMap& titles = windows.titles;

  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    error = winErrorText("CreateToolhelp32Snapshot", GetLastError());
    return javaProcessesFromWmi(wmi, titles, locations, stop, stopped, capped, check);
  }

  PROCESSENTRY32W entry;
  std::memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return processes;
  do {
    if (stop && stop()) {
      stopped = true;
      break;
    }
    // Stored in a folder named after the game, this program would otherwise
    // count as one of its processes.
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == GetCurrentProcessId()) continue;
    JavaProcess process;
    if (!javaProcessOfEntry(entry.th32ProcessID, entry.szExeFile, wmi, titles, locations, process)) continue;
    const bool kept = processes.size() < javaProcessCap;
    if (!kept) {
      capped = true;
      // Not reported, but its arguments still go through the rules.
      if (!check) break;
    }
    // Checked now, in snapshot order, not once the walk is over: the walk
    // may use up the time that is left.
    const bool goOn = !check || check(process, kept);
    if (kept) processes.push_back(std::move(process));
    if (!goOn) break;
  } while (Process32NextW(snapshot.get(), &entry));
  return processes;
}

// The other processes of the hostile end-to-end cases, one small program in
// two roles:
//   hostile_helper serve-pipe <pipe name> <folder>
//     serves the named pipe and counts every client that connects to it;
//   hostile_helper sleep <folder> [any arguments...]
//     does nothing: copied as javaw.exe, its arguments are what the scan
//     reads from another process's command line.
//   hostile_helper userassist <count> <name length> <folder>
//     plants <count> UserAssist values whose names (paths, ROT13 as Windows
//     writes them) are <name length> characters long, under a GUID key of
//     its own that is volatile (never written to the prefix's files), and
//     removes the key again when stopped.
// Each role writes "ready" into <folder> once it is set up and ends when the
// test creates "stop" there (or after five minutes); the pipe server then
// writes the number of connections into "connections". A role that could
// not set up writes "failed" instead of "ready".
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD lifetimeMs = 300000;

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void writeText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

int sleepUntilStopped(const std::wstring& folder) {
  writeText(folder + L"\\ready", "ready");
  for (DWORD waited = 0; waited < lifetimeMs && !exists(folder + L"\\stop"); waited += 50) Sleep(50);
  return 0;
}

int servePipe(const std::wstring& name, const std::wstring& folder) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  unsigned connections = 0;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped = {};
  // One instance waits for a client at a time; a client that came is
  // counted and the instance is made anew.
  const auto listen = [&] {
    pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    ResetEvent(event);
    overlapped = OVERLAPPED();
    overlapped.hEvent = event;
    if (!ConnectNamedPipe(pipe, &overlapped)) {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) SetEvent(event);
      else if (error != ERROR_IO_PENDING) return false;
    }
    return true;
  };
  if (!listen()) return 2;
  writeText(folder + L"\\ready", "ready");
  for (DWORD waited = 0; waited < lifetimeMs && !exists(folder + L"\\stop"); waited += 50) {
    if (WaitForSingleObject(event, 50) != WAIT_OBJECT_0) continue;
    ++connections;
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    if (!listen()) break;
  }
  CancelIo(pipe);
  CloseHandle(pipe);
  CloseHandle(event);
  writeText(folder + L"\\connections", std::to_string(connections));
  return 0;
}

// The planted key lives only as long as the Wine server that holds it, and
// this process keeps that server up while the scan runs.
int plantUserAssist(unsigned count, unsigned nameLength, const std::wstring& folder) {
  const std::wstring parent = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist";
  const std::wstring guidKey = parent + L"\\{0D5A7E2E-F100-4D00-A5E2-E2E0F100D0E2}";
  HKEY guid = nullptr;
  HKEY counts = nullptr;
  bool ok = RegCreateKeyExW(HKEY_CURRENT_USER, guidKey.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &guid, nullptr) == ERROR_SUCCESS &&
            RegCreateKeyExW(guid, L"Count", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &counts,
                            nullptr) == ERROR_SUCCESS;
  // The Windows 7 and later record: run count at 4, last run at 60.
  unsigned char data[72] = {};
  data[4] = 3;
  const ULONGLONG lastRun = 133500000000000000ULL;  // early 2024
  memcpy(data + 60, &lastRun, sizeof lastRun);
  // "C:\" + filler + "\cheat-<n>.exe" in ROT13 ("P:\" ... ".rkr").
  for (unsigned i = 0; ok && i < count; ++i) {
    const std::wstring tail = L"\\purng-" + std::to_wstring(i) + L".rkr";
    std::wstring name = L"P:\\";
    name.append(nameLength > name.size() + tail.size() ? nameLength - name.size() - tail.size() : 0, L'n');
    name += tail;
    ok = RegSetValueExW(counts, name.c_str(), 0, REG_BINARY, data, sizeof data) == ERROR_SUCCESS;
  }
  writeText(folder + (ok ? L"\\ready" : L"\\failed"), ok ? "ready" : "failed");
  for (DWORD waited = 0; ok && waited < lifetimeMs && !exists(folder + L"\\stop"); waited += 50) Sleep(50);
  if (counts) RegCloseKey(counts);
  if (guid) RegCloseKey(guid);
  RegDeleteTreeW(HKEY_CURRENT_USER, guidKey.c_str());
  return ok ? 0 : 3;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  if (argc >= 4 && std::wstring(argv[1]) == L"serve-pipe") return servePipe(argv[2], argv[3]);
  if (argc >= 3 && std::wstring(argv[1]) == L"sleep") return sleepUntilStopped(argv[2]);
  if (argc >= 5 && std::wstring(argv[1]) == L"userassist") {
    return plantUserAssist(static_cast<unsigned>(_wtoi(argv[2])), static_cast<unsigned>(_wtoi(argv[3])), argv[4]);
  }
  return 2;
}

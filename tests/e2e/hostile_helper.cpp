// The other processes of the hostile end-to-end cases, one small program in
// several roles:
//   hostile_helper serve-pipe <pipe name> <folder>
//     serves the named pipe and counts every client that connects to it;
//   hostile_helper sleep <folder> [any arguments...]
//     does nothing: copied as javaw.exe, its arguments are what the scan
//     reads from another process's command line.
// Each of these writes "ready" into <folder> once it is set up and ends when
// the test creates "stop" there (or after five minutes); the pipe server then
// writes the number of connections into "connections". A role that could not
// set up writes "failed" instead of "ready".
//
// The planting roles fill one registry source the way a player could, and
// end as soon as it is filled: exit code 0 when every key and value is in
// place, 3 when one could not be made. Their keys are volatile: they are
// never written to the prefix's files (hundreds of megabytes of them would
// be saved again and again) and live as long as the prefix's Wine server,
// which the test keeps running until the scan is over. Names are made in
// their sorted order, so that the registry only ever appends them.
//   hostile_helper userassist <count> <name length> [<program>]
//     <count> UserAssist values under a GUID key of their own, whose names
//     (paths, ROT13 as Windows writes them) are <name length> characters
//     long and end in "\<program>-<n>.exe" (program "cheat" by default);
//   hostile_helper uninstall <count> <name length>
//     <count> installed-program keys in the user's own Uninstall list, each
//     named as long as the registry takes a key name and carrying a
//     DisplayName of <name length> characters;
//   hostile_helper bam <count> <users>
//     <count> Background Activity Moderator values, spread over <users> user
//     keys (SIDs) of their own, each naming a program by its NT device path
//     with its last run.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

bool createVolatileKey(HKEY parent, const std::wstring& path, HKEY& key) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                         nullptr) == ERROR_SUCCESS;
}

// The index with leading zeros, so that names made in turn sort in turn.
std::wstring paddedIndex(unsigned i) {
  std::wstring digits = std::to_wstring(i);
  return std::wstring(digits.size() < 7 ? 7 - digits.size() : 0, L'0') + digits;
}

// A text of exactly `length` characters (when it is longer than `head` and
// `tail` together): head, filler, tail.
std::wstring paddedText(const std::wstring& head, wchar_t filler, const std::wstring& tail, unsigned length) {
  std::wstring text = head;
  if (length > head.size() + tail.size()) text.append(length - head.size() - tail.size(), filler);
  return text + tail;
}

// Runs `plant(part)` for parts 0 to parts - 1, each on a thread of its own:
// the Wine server answers one call at a time, but a single caller spends
// most of each call waiting for the round trip. True when every part did.
bool plantInParts(unsigned parts, const std::function<bool(unsigned)>& plant) {
  struct Part {
    const std::function<bool(unsigned)>* plant;
    unsigned index;
    bool ok;
  };
  std::vector<Part> list(parts, Part{&plant, 0, false});
  std::vector<HANDLE> threads;
  for (unsigned i = 0; i < parts; ++i) {
    list[i].index = i;
    const HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* argument) -> DWORD {
          Part& part = *static_cast<Part*>(argument);
          part.ok = (*part.plant)(part.index);
          return 0;
        },
        &list[i], 0, nullptr);
    if (thread == nullptr) {
      list[i].ok = plant(i);  // in turn, then
    } else {
      threads.push_back(thread);
    }
  }
  for (const HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  bool ok = true;
  for (const Part& part : list) ok = ok && part.ok;
  return ok;
}

int plantUserAssist(unsigned count, unsigned nameLength, const std::wstring& program) {
  const std::wstring guidKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist\\{0D5A7E2E-F100-4D00-A5E2-E2E0F100D0E2}";
  HKEY guid = nullptr;
  HKEY counts = nullptr;
  bool ok = createVolatileKey(HKEY_CURRENT_USER, guidKey, guid) && createVolatileKey(guid, L"Count", counts);
  // The Windows 7 and later record: run count at 4, last run at 60.
  unsigned char data[72] = {};
  data[4] = 3;
  const ULONGLONG lastRun = 133500000000000000ULL;  // early 2024
  memcpy(data + 60, &lastRun, sizeof lastRun);
  // ROT13 of "C:\" + filler + "\<program>-<n>.exe"; digits and punctuation
  // stay as they are.
  std::wstring encoded;
  for (const wchar_t c : program) {
    if (c >= L'a' && c <= L'z') encoded += static_cast<wchar_t>(L'a' + (c - L'a' + 13) % 26);
    else if (c >= L'A' && c <= L'Z') encoded += static_cast<wchar_t>(L'A' + (c - L'A' + 13) % 26);
    else encoded += c;
  }
  for (unsigned i = 0; ok && i < count; ++i) {
    const std::wstring tail = L"\\" + encoded + L"-" + paddedIndex(i) + L".rkr";
    const std::wstring name = paddedText(L"P:\\", L'n', tail, nameLength);
    ok = RegSetValueExW(counts, name.c_str(), 0, REG_BINARY, data, sizeof data) == ERROR_SUCCESS;
  }
  if (counts) RegCloseKey(counts);
  if (guid) RegCloseKey(guid);
  return ok ? 0 : 3;
}

int plantUninstall(unsigned count, unsigned nameLength) {
  HKEY list = nullptr;
  // Made volatile itself when the user has no list yet.
  if (!createVolatileKey(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", list)) return 3;
  // Key names stop at 255 characters; the display name has no such limit.
  constexpr unsigned longestKeyName = 255;
  constexpr unsigned parts = 8;
  const bool ok = plantInParts(parts, [&](unsigned part) {
    for (unsigned i = part; i < count; i += parts) {
      const std::wstring index = paddedIndex(i);
      HKEY entry = nullptr;
      if (!createVolatileKey(list, paddedText(L"e2e-flood-" + index, L'k', L"", longestKeyName), entry)) return false;
      const std::wstring displayName = paddedText(L"Flood Program " + index + L" ", L'd', L"", nameLength);
      const bool set =
          RegSetValueExW(entry, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(displayName.c_str()),
                         static_cast<DWORD>((displayName.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
      RegCloseKey(entry);
      if (!set) return false;
    }
    return true;
  });
  RegCloseKey(list);
  return ok ? 0 : 3;
}

int plantBam(unsigned count, unsigned users) {
  HKEY settings = nullptr;
  if (users == 0 ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\bam\\State\\UserSettings", 0,
                    KEY_ALL_ACCESS, &settings) != ERROR_SUCCESS) {
    return 3;
  }
  // The record as Windows 10 keeps it: the last run first, then padding.
  unsigned char data[24] = {};
  const ULONGLONG lastRun = 133500000000000000ULL;  // early 2024
  memcpy(data, &lastRun, sizeof lastRun);
  const unsigned perUser = (count + users - 1) / users;
  // One user's key per thread: each key's values are still made in order.
  const bool ok = plantInParts(users, [&](unsigned user) {
    HKEY sid = nullptr;
    if (!createVolatileKey(settings, L"S-1-5-21-1000000000-2000000000-300000000-2" + paddedIndex(user), sid)) {
      return false;
    }
    bool set = true;
    for (unsigned i = user * perUser; set && i < count && i < (user + 1) * perUser; ++i) {
      const std::wstring name =
          L"\\Device\\HarddiskVolume1\\Users\\player\\Downloads\\flood\\tool-" + paddedIndex(i) + L".exe";
      set = RegSetValueExW(sid, name.c_str(), 0, REG_BINARY, data, sizeof data) == ERROR_SUCCESS;
    }
    RegCloseKey(sid);
    return set;
  });
  RegCloseKey(settings);
  return ok ? 0 : 3;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  if (argc >= 4 && std::wstring(argv[1]) == L"serve-pipe") return servePipe(argv[2], argv[3]);
  if (argc >= 3 && std::wstring(argv[1]) == L"sleep") return sleepUntilStopped(argv[2]);
  const std::wstring role = argc >= 2 ? argv[1] : L"";
  const auto number = [&](int i) { return static_cast<unsigned>(_wtoi(argv[i])); };
  if (argc >= 4 && role == L"userassist") {
    return plantUserAssist(number(2), number(3), argc >= 5 ? argv[4] : L"cheat");
  }
  if (argc >= 4 && role == L"uninstall") return plantUninstall(number(2), number(3));
  if (argc >= 4 && role == L"bam") return plantBam(number(2), number(3));
  return 2;
}

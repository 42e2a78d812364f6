// Plays a person at the console for the interactive end-to-end test: starts
// the program in this process's own console, writes real key records into
// the console's input (WriteConsoleInputW), waits for the program to end and
// reports its exit code and the console settings before and after.
//
// usage: console_keys.exe <cases file> <results file>
// Each line of the cases file is one run, its fields separated by tabs:
//   name, stdin ("console"; "empty": an empty file instead of the console;
//   "file:<path>": that file), steps (separated by blanks), the program, its
//   arguments...
// Steps: "ready" waits until the program has taken the keyboard (line input
// and processed input off); "started" waits until the program has switched
// the console's output to UTF-8 (its console handling is in place; the
// console must not be on UTF-8 before); "await:<path>" waits until that file
// exists (the test writes it when the server has seen the request the run
// waits for); "enter", "ctrlc" and "text:<characters>" write key records;
// "ctrlc-event" sends the console's Ctrl+C control event
// (GenerateConsoleCtrlEvent: how Ctrl+Break arrives, which Wine cannot
// generate); "sleep:<ms>" waits; "within:<ms>" sets how long the program may
// take to end after the last step (the default is three minutes) before it is
// ended and the run reported with "timeout=1".
// Each run adds one line to the results file:
//   name exit=<code> ready=<0|1> ctrlc_to_exit_ms=<ms|-1> before=<cp>/<out>/<in> after=<cp>/<out>/<in>
// where ready=0 tells that a waiting step did not see what it waited for.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD programTimeoutMs = 180000;
constexpr DWORD readyTimeoutMs = 60000;

// This process shares the console with the program: the Ctrl+C it writes
// reaches it too, and must not end it.
BOOL WINAPI keepRunning(DWORD) { return TRUE; }

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

HANDLE openConsole(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     0, nullptr);
}

struct Settings {
  UINT codePage = 0;
  DWORD output = 0;
  DWORD input = 0;
};

Settings readSettings(HANDLE in, HANDLE out) {
  Settings s;
  s.codePage = GetConsoleOutputCP();
  GetConsoleMode(out, &s.output);
  GetConsoleMode(in, &s.input);
  return s;
}

std::string describe(const Settings& s) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%u/0x%lx/0x%lx", s.codePage, s.output, s.input);
  return buffer;
}

void writeKey(HANDLE in, WORD virtualKey, wchar_t character, DWORD controlState) {
  INPUT_RECORD records[2] = {};
  for (int i = 0; i < 2; ++i) {
    KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    records[i].EventType = KEY_EVENT;
    key.bKeyDown = i == 0;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = virtualKey;
    key.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(virtualKey, 0));
    key.uChar.UnicodeChar = character;
    key.dwControlKeyState = controlState;
  }
  DWORD written = 0;
  WriteConsoleInputW(in, records, 2, &written);
}

// Until the condition holds, or the program ended or a minute passed.
template <typename Condition>
bool waitUntil(HANDLE program, Condition condition) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(readyTimeoutMs);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    if (WaitForSingleObject(program, 20) == WAIT_OBJECT_0) return false;
  }
  return false;
}

bool waitForKeyboard(HANDLE in, HANDLE program) {
  const DWORD taken = ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  return waitUntil(program, [in, taken] {
    DWORD mode = 0;
    return GetConsoleMode(in, &mode) && (mode & taken) == 0;
  });
}

std::string quote(const std::string& arg) {
  if (arg.find_first_of(" \t\"") == std::string::npos && !arg.empty()) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string runCase(const std::vector<std::string>& fields, HANDLE in, HANDLE out) {
  const std::string& name = fields[0];
  const bool emptyInput = fields[1] == "empty";
  const bool fileInput = fields[1].rfind("file:", 0) == 0;
  const bool redirected = emptyInput || fileInput;
  std::string commandLine;
  for (std::size_t i = 3; i < fields.size(); ++i) commandLine += (i > 3 ? " " : "") + quote(fields[i]);

  const Settings before = readSettings(in, out);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE inputFile = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (emptyInput) {
    wchar_t folder[MAX_PATH];
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"ck", 0, path);
    inputFile = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, OPEN_EXISTING,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  } else if (fileInput) {
    inputFile = CreateFileW(widen(fields[1].substr(5)).c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  }
  if (redirected) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputFile;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  std::wstring command = widen(commandLine);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, redirected ? TRUE : FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return name + " start-failed=" + std::to_string(GetLastError());
  }

  bool ready = true;
  DWORD limitMs = programTimeoutMs;
  Clock::time_point ctrlC{};
  bool sentCtrlC = false;
  for (const std::string& step : split(fields[2], ' ')) {
    if (step == "ready") {
      ready = waitForKeyboard(in, process.hProcess);
      if (!ready) break;
    } else if (step == "started") {
      ready = waitUntil(process.hProcess, [] { return GetConsoleOutputCP() == CP_UTF8; });
      if (!ready) break;
    } else if (step.rfind("await:", 0) == 0) {
      const std::wstring marker = widen(step.substr(6));
      ready = waitUntil(process.hProcess,
                        [&marker] { return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES; });
      if (!ready) break;
    } else if (step == "enter") {
      writeKey(in, VK_RETURN, L'\r', 0);
    } else if (step == "ctrlc") {
      ctrlC = Clock::now();
      sentCtrlC = true;
      writeKey(in, 'C', 0x03, LEFT_CTRL_PRESSED);
    } else if (step == "ctrlc-event") {
      ctrlC = Clock::now();
      sentCtrlC = true;
      // To every process of this console: this one takes it and goes on.
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    } else if (step.rfind("text:", 0) == 0) {
      for (wchar_t c : widen(step.substr(5))) {
        const WORD key = (c >= L'a' && c <= L'z') ? static_cast<WORD>(c - L'a' + L'A') : static_cast<WORD>(c);
        writeKey(in, key, c, 0);
      }
    } else if (step.rfind("sleep:", 0) == 0) {
      Sleep(static_cast<DWORD>(std::stoul(step.substr(6))));
    } else if (step.rfind("within:", 0) == 0) {
      limitMs = static_cast<DWORD>(std::stoul(step.substr(7)));
    }
  }

  std::string timedOut;
  if (WaitForSingleObject(process.hProcess, limitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 5000);
    timedOut = " timeout=1";
  }
  const auto ended = Clock::now();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (inputFile != INVALID_HANDLE_VALUE) CloseHandle(inputFile);
  const Settings after = readSettings(in, out);

  const long long ctrlCToExit =
      sentCtrlC ? std::chrono::duration_cast<std::chrono::milliseconds>(ended - ctrlC).count() : -1;
  return name + " exit=" + std::to_string(code) + " ready=" + (ready ? "1" : "0") +
         " ctrlc_to_exit_ms=" + std::to_string(ctrlCToExit) + " before=" + describe(before) +
         " after=" + describe(after) + timedOut;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: console_keys.exe <cases file> <results file>\n");
    return 2;
  }
  SetConsoleCtrlHandler(keepRunning, TRUE);
  HANDLE in = openConsole(L"CONIN$");
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    // Started without a console of its own (natively, from a test runner):
    // make one, so that the program gets a real console too.
    FreeConsole();
    AllocConsole();
    in = openConsole(L"CONIN$");
  }
  HANDLE out = openConsole(L"CONOUT$");

  std::ifstream cases(argv[1], std::ios::binary);
  std::ofstream results(argv[2], std::ios::binary);
  std::string line;
  while (std::getline(cases, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() < 4) continue;
    results << runCase(fields, in, out) << "\n";
    results.flush();
  }
  return 0;
}

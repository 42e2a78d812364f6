#include "sleeping_child.h"

#include <gtest/gtest.h>

#include <cwchar>

#include "collectors/windows_readers.h"
#include "support/temp_files.h"

namespace {

const wchar_t* const sleepingChildFlag = L"--dravik-sleeping-child";

// A visible window titled like the game, owned by a thread that never reads
// its messages: whoever sends it one waits forever.
void showUnansweringWindow() {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"DravikSleepingChildWindow";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, test_files::childWindowTitle, WS_OVERLAPPEDWINDOW, 0,
                                0, 100, 100, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window != nullptr) ShowWindow(window, SW_SHOWNOACTIVATE);
}

// Started with the flag, the test executable only waits to be found and
// terminated: it never reaches the tests.
[[maybe_unused]] const bool sleepingChildMode = [] {
  if (std::wcsstr(GetCommandLineW(), sleepingChildFlag) == nullptr) return false;
  if (std::wcsstr(GetCommandLineW(), test_files::childWindowFlag) != nullptr) showUnansweringWindow();
  Sleep(120000);
  ExitProcess(0);
}();

}  // namespace

namespace test_files {

void startSleepingChild(SleepingChild& child, const std::wstring& folderPrefix, const std::wstring& exeName,
                    const std::wstring& arguments) {
  // The image path: an executable started from outside every drive letter
  // has no usable module path under some loaders.
  const std::wstring self = imagePathOfPid(GetCurrentProcessId());
  ASSERT_FALSE(self.empty());
  child.dir = makeTempDir(folderPrefix);
  child.path = child.dir + L"\\" + exeName;
  ASSERT_TRUE(CopyFileW(self.c_str(), child.path.c_str(), FALSE)) << GetLastError();
  std::wstring commandLine = L"\"" + child.path + L"\" " + sleepingChildFlag + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  ASSERT_TRUE(CreateProcessW(child.path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                             child.dir.c_str(), &startup, &child.info))
      << GetLastError();
  // Until its loader has run, the child's memory holds no command line yet.
  WaitForInputIdle(child.info.hProcess, 2000);
  Sleep(300);
}

void stopSleepingChild(SleepingChild& child) {
  if (child.info.hProcess != nullptr) {
    TerminateProcess(child.info.hProcess, 1);
    WaitForSingleObject(child.info.hProcess, 10000);
    CloseHandle(child.info.hThread);
    CloseHandle(child.info.hProcess);
    child.info = PROCESS_INFORMATION();
  }
  // The image stays locked for a moment after the process ended.
  for (int attempt = 0; attempt < 50 && !child.path.empty() && !DeleteFileW(child.path.c_str()); ++attempt) {
    Sleep(100);
  }
  if (!child.dir.empty()) removeTree(child.dir);
}

}  // namespace test_files

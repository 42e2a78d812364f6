// A copy of the collectors test executable started under another name (a
// Java process, say, with a Minecraft-like command line): it only sleeps and
// is ended by the test.
#pragma once

#include <windows.h>

#include <string>

namespace test_files {

// Among the arguments, makes the child show a window titled
// `childWindowTitle` whose thread never answers a message.
inline const wchar_t* const childWindowFlag = L"--dravik-child-window";
inline const wchar_t* const childWindowTitle = L"Minecraft 1.20.1";

struct SleepingChild {
  std::wstring dir;
  std::wstring path;
  PROCESS_INFORMATION info = {};
};

// Copies the test executable to a new temporary folder whose name starts with
// `folderPrefix`, as `exeName`, and starts it with `arguments` after the flag
// that puts it to sleep. Waits until the child has started.
void startSleepingChild(SleepingChild& child, const std::wstring& folderPrefix, const std::wstring& exeName,
                    const std::wstring& arguments);
// Ends the child and removes its folder.
void stopSleepingChild(SleepingChild& child);

}  // namespace test_files

// A copy of the collectors test executable started as a Java process: it
// carries a Minecraft-like command line, only sleeps, and is ended by the test.
#pragma once

#include <windows.h>

#include <string>

namespace test_files {

struct JavaChild {
  std::wstring dir;
  std::wstring path;
  PROCESS_INFORMATION info = {};
};

// Copies the test executable to a new temporary folder whose name starts with
// `folderPrefix`, as `exeName`, and starts it with `arguments` after the flag
// that puts it to sleep. Waits until the child has started.
void startJavaChild(JavaChild& child, const std::wstring& folderPrefix, const std::wstring& exeName,
                    const std::wstring& arguments);
// Ends the child and removes its folder.
void stopJavaChild(JavaChild& child);

}  // namespace test_files

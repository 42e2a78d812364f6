/*
 * Test helpers that create, fill, read and delete files and folders through the Win32 API. Folder
 * names join a caller's prefix, the process id and a counter, so separate calls and parallel runs
 * get different folders. The write helpers report failures through gtest assertions, which end
 * only the helper and not the calling test; readFile reports nothing and returns empty bytes.
 * removeTree walks a folder depth first and deletes everything a test left in it.
 */
#include "support/temp_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/file_paths.h"

namespace test_files {

std::wstring makeTempDir(const std::wstring& prefix) {
  // Shared by every call in the process and atomic, so two threads never get the same suffix; the
  // process id in the name keeps parallel runs apart.
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1] = {};
  // GetTempPathW returns the folder with a trailing backslash, so the prefix is appended directly.
  GetTempPathW(MAX_PATH + 1, base);
  for (;;) {
    const std::wstring path = std::wstring(base) + prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++);
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    // A folder that already exists, for example one left by an earlier process with the same id,
    // only moves on to the next counter value; any other error records a non-fatal failure and
    // returns the path anyway, so later steps fail on their own.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      ADD_FAILURE() << "cannot create a temporary folder";
      return path;
    }
  }
}

void writeFile(const std::wstring& path, const std::string& bytes) {
  // CREATE_ALWAYS truncates an existing file, and share mode 0 keeps other handles out while it is
  // written.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create a test file";
  DWORD written = 0;
  // Zero bytes skip WriteFile; written stays 0, which equals the size, so an empty file still
  // passes the check.
  const BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_TRUE(ok && written == bytes.size());
}

void appendFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot open a test file to append";
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  ASSERT_TRUE(ok && written == bytes.size());
}

std::string readFile(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // A file that cannot be opened reads as empty, exactly like a real empty file.
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  // The loop reads 64 KiB at a time. A read of 0 bytes means end of file and ends it, and so does
  // a failing read, which keeps whatever was read before it.
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

void writeZeroFile(const std::wstring& path, unsigned long long size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create a test file";
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // Moving the pointer to `size` and setting the end there grows the file without writing any
  // data; size 0 gives an empty file.
  const BOOL ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  ASSERT_TRUE(ok);
}

void removeTree(const std::wstring& path) {
  // Through the extended form, so names ending in a dot, reserved names and
  // folders deeper than MAX_PATH that a test made go too.
  const std::wstring folder = extendedPath(path);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // FindFirstFileW also lists the folder itself and its parent, and recursing into them would
      // climb out of the tree.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = folder + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(child);
      } else {
        // Clearing the attributes first lets read-only files be deleted too.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  // Runs once the children are gone; every failure along the way is ignored.
  RemoveDirectoryW(folder.c_str());
}

}  // namespace test_files

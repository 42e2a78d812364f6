// Files and folders for tests, created under the Windows temporary folder.
#pragma once

#include <string>

namespace test_files {

// A new empty folder under %TEMP% whose name starts with `prefix`.
std::wstring makeTempDir(const std::wstring& prefix);
// Creates or replaces a file with exactly these bytes.
void writeFile(const std::wstring& path, const std::string& bytes);
// Appends bytes to an existing file through a handle of its own, shared for
// everything, as another program writing to it would.
void appendFile(const std::wstring& path, const std::string& bytes);
// The whole contents of a file; empty when it cannot be read.
std::string readFile(const std::wstring& path);
// Creates a file of `size` zero bytes without writing them one by one.
void writeZeroFile(const std::wstring& path, unsigned long long size);
// Removes a folder tree made by a test (only under %TEMP%).
void removeTree(const std::wstring& path);

}  // namespace test_files

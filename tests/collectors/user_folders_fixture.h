// The real user and machine folders of the throw-away prefix as test
// fixtures, and environment variables a test changes for a while.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_files.h"

namespace test_files {

// Sets (or, with nullopt, removes) one variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
    const DWORD needed = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
    if (needed != 0) {
      std::wstring old(needed, L'\0');
      old.resize(GetEnvironmentVariableW(name_.c_str(), &old[0], needed));
      saved_ = old;
    }
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// Fixtures in the real folders of the throw-away prefix that the launcher
// and Minecraft collectors read (they ask Windows for them, not the
// environment), found with the same known-folder calls. A relative path
// starts with the folder's short name: "pf", "pf86", "local", "roaming",
// "home" or "data"; any other path lies in a scratch tree under %TEMP%.
// Whatever a test adds to the real folders is removed afterwards, and the
// variables it changed get their values back.
class UserFoldersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = makeTempDir(L"dravik-userdirs");
    const std::pair<const wchar_t*, KNOWNFOLDERID> folders[] = {
        {L"pf", FOLDERID_ProgramFiles},      {L"pf86", FOLDERID_ProgramFilesX86}, {L"local", FOLDERID_LocalAppData},
        {L"roaming", FOLDERID_RoamingAppData}, {L"home", FOLDERID_Profile},      {L"data", FOLDERID_ProgramData},
    };
    for (const auto& folder : folders) {
      PWSTR located = nullptr;
      const HRESULT found = SHGetKnownFolderPath(folder.second, KF_FLAG_DONT_VERIFY, nullptr, &located);
      const std::wstring path = SUCCEEDED(found) && located != nullptr ? located : L"";
      CoTaskMemFree(located);
      ASSERT_FALSE(path.empty()) << "the prefix has no folder for " << toNarrow(folder.first);
      real_.push_back(RealFolder{folder.first, path, entriesOf(path)});
    }
    // Folders of a used computer that the launcher search lists.
    mkdir(L"local\\Programs");
    mkdir(L"roaming\\Microsoft");
    mkdir(L"roaming\\Microsoft\\Windows");
    mkdir(L"roaming\\Microsoft\\Windows\\Start Menu");
    mkdir(L"roaming\\Microsoft\\Windows\\Start Menu\\Programs");
  }
  void TearDown() override {
    // Latest first, so a variable changed twice gets its first value back.
    while (!env_.empty()) env_.pop_back();
    for (const RealFolder& folder : real_) {
      for (const std::wstring& name : entriesOf(folder.path)) {
        if (folder.before.count(name) != 0) continue;
        const std::wstring added = folder.path + L"\\" + name;
        if (GetFileAttributesW(added.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(added);
        } else {
          SetFileAttributesW(added.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(added.c_str());
        }
      }
    }
    real_.clear();
    removeTree(base_);
  }

  // A path in a real folder, such as path(L"roaming\\.minecraft"), or in the
  // scratch tree.
  std::wstring path(const std::wstring& relative) const {
    const std::size_t slash = relative.find(L'\\');
    const std::wstring first = relative.substr(0, slash);
    for (const RealFolder& folder : real_) {
      if (folder.name == first) return slash == std::wstring::npos ? folder.path : folder.path + relative.substr(slash);
    }
    return base_ + L"\\" + relative;
  }
  std::wstring mkdir(const std::wstring& relative) const {
    const std::wstring full = path(relative);
    EXPECT_TRUE(CreateDirectoryW(full.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << GetLastError();
    return full;
  }
  // Changes one variable for the rest of the test.
  void setEnv(const wchar_t* name, const std::optional<std::wstring>& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::wstring base_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;

 private:
  struct RealFolder {
    std::wstring name;  // "pf", "roaming", ...
    std::wstring path;
    std::set<std::wstring> before;  // its entries before the test
  };

  static std::set<std::wstring> entriesOf(const std::wstring& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names.insert(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
  }
  static std::string toNarrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

  std::vector<RealFolder> real_;
};

}  // namespace test_files

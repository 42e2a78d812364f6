// Points the folder variables the launcher and Minecraft collectors read at
// a fresh tree under %TEMP%, and puts everything back afterwards. The tree's
// own path names no launcher, so only what a test creates is found.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <optional>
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

class UserFoldersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = makeTempDir(L"dravik-userdirs");
    const wchar_t* folders[][2] = {
        {L"ProgramFiles", L"pf"},   {L"ProgramFiles(x86)", L"pf86"}, {L"LOCALAPPDATA", L"local"},
        {L"APPDATA", L"roaming"},   {L"USERPROFILE", L"home"},       {L"ProgramData", L"data"},
    };
    for (const auto& folder : folders) {
      const std::wstring path = base_ + L"\\" + folder[1];
      CreateDirectoryW(path.c_str(), nullptr);
      env_.push_back(std::make_unique<ScopedEnv>(folder[0], path));
    }
    mkdir(L"local\\Programs");
    mkdir(L"roaming\\Microsoft");
    mkdir(L"roaming\\Microsoft\\Windows");
    mkdir(L"roaming\\Microsoft\\Windows\\Start Menu");
    mkdir(L"roaming\\Microsoft\\Windows\\Start Menu\\Programs");
  }
  void TearDown() override {
    // Latest first, so a variable changed twice gets its first value back.
    while (!env_.empty()) env_.pop_back();
    removeTree(base_);
  }

  // A path under the tree, such as path(L"roaming\\.minecraft").
  std::wstring path(const std::wstring& relative) const { return base_ + L"\\" + relative; }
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
};

}  // namespace test_files

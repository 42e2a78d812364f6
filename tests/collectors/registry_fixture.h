// Registry keys that collector tests create in the shared prefix and remove
// again: only the part of the path that did not exist before is deleted, so
// keys that Windows (or another test) owns are left alone.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registry_fixture {

// The bytes of a little-endian FILETIME value.
inline std::vector<unsigned char> fileTimeBytes(unsigned long long value) {
  std::vector<unsigned char> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
  return bytes;
}

// Creates root\path and deletes, when it goes, the tree from the first path
// component that it had to create.
class ScopedKey {
 public:
  ScopedKey(HKEY root, const std::wstring& path) : root_(root), path_(path) {
    std::size_t end = 0;
    while (createdFrom_.empty()) {
      end = path.find(L'\\', end == 0 ? 0 : end + 1);
      const std::wstring prefix = path.substr(0, end);
      HKEY probe = nullptr;
      if (RegOpenKeyExW(root, prefix.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
      } else {
        createdFrom_ = prefix;
      }
      if (end == std::wstring::npos) break;
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (key != nullptr) RegCloseKey(key);
  }
  ~ScopedKey() {
    if (!createdFrom_.empty()) RegDeleteTreeW(root_, createdFrom_.c_str());
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  const std::wstring& path() const { return path_; }
  // True when the key existed before (then nothing is deleted afterwards).
  bool preexisting() const { return createdFrom_.empty(); }

  // Creates (if needed) a subkey and sets one value in it.
  void set(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data,
           std::size_t size) const {
    const std::wstring full = subkey.empty() ? path_ : path_ + L"\\" + subkey;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root_, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const LONG status =
        RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, type, static_cast<const BYTE*>(data),
                       static_cast<DWORD>(size));
    RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS);
  }
  void setBinary(const std::wstring& subkey, const std::wstring& name, const std::vector<unsigned char>& bytes) const {
    set(subkey, name, REG_BINARY, bytes.data(), bytes.size());
  }
  void setText(const std::wstring& subkey, const std::wstring& name, const std::wstring& text) const {
    set(subkey, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  void addSubkey(const std::wstring& subkey) const {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root_, (path_ + L"\\" + subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

 private:
  HKEY root_;
  std::wstring path_;
  std::wstring createdFrom_;
};

// One value of root\path that a test may change; the old value (or its
// absence) comes back when this goes, and the key too if it had to be made.
class ScopedValue {
 public:
  ScopedValue(HKEY root, const std::wstring& path, const std::wstring& name)
      : root_(root), key_(root, path), name_(name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.resize(size);
      if (RegQueryValueExW(key, name.c_str(), nullptr, &type_, saved_.data(), &size) == ERROR_SUCCESS) {
        hadValue_ = true;
        saved_.resize(size);
      }
    }
    RegCloseKey(key);
  }
  ~ScopedValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, key_.path().c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    if (hadValue_) {
      RegSetValueExW(key, name_.c_str(), 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()));
    } else {
      RegDeleteValueW(key, name_.c_str());
    }
    RegCloseKey(key);
  }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

  void set(DWORD type, const void* data, std::size_t size) const { key_.set(L"", name_, type, data, size); }
  void setText(const std::wstring& text) const { key_.setText(L"", name_, text); }
  void remove() const {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(root_, key_.path().c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, name_.c_str());
    RegCloseKey(key);
  }

 private:
  HKEY root_;
  ScopedKey key_;
  std::wstring name_;
  bool hadValue_ = false;
  DWORD type_ = 0;
  std::vector<unsigned char> saved_;
};

// Gives root\path an empty access list, so that nobody may open it for
// reading, and puts the old list back when it goes (the owner may always
// change the list). Must go before the key is deleted.
class ScopedDenied {
 public:
  ScopedDenied(HKEY root, const std::wstring& path) : root_(root), path_(path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot open the key to deny it";
      return;
    }
    DWORD size = 0;
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    saved_.resize(size);
    if (size == 0 || RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved_.data(), &size) != ERROR_SUCCESS) {
      saved_.clear();
    }
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ACL empty;
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~ScopedDenied() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS) return;
    SECURITY_DESCRIPTOR open;
    InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&open, FALSE, nullptr, FALSE);
    RegSetKeySecurity(key, DACL_SECURITY_INFORMATION,
                      saved_.empty() ? static_cast<PSECURITY_DESCRIPTOR>(&open) : saved_.data());
    RegCloseKey(key);
  }
  ScopedDenied(const ScopedDenied&) = delete;
  ScopedDenied& operator=(const ScopedDenied&) = delete;

 private:
  HKEY root_;
  std::wstring path_;
  std::vector<unsigned char> saved_;
};

// A key path of this test process under HKEY_CURRENT_USER.
inline std::wstring testKeyPath(const std::wstring& name) {
  return L"Software\\dravik-stub-tests-" + name + L"-" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace registry_fixture

// Bytes laid out so that they end exactly where an inaccessible page
// begins: a parser that reads even one byte past the end it was given stops
// the test program with an access violation instead of reading silently on.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

class GuardedBytes {
 public:
  explicit GuardedBytes(const std::string& bytes) : size_(bytes.size()) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    const std::size_t dataPages = (size_ + page - 1) / page;
    span_ = (dataPages + 1) * page;
    base_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, span_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base_ == nullptr) {
      ADD_FAILURE() << "cannot allocate guarded bytes";
      return;
    }
    DWORD old = 0;
    if (!VirtualProtect(base_ + dataPages * page, page, PAGE_NOACCESS, &old)) {
      ADD_FAILURE() << "cannot protect the guard page";
    }
    data_ = base_ + dataPages * page - size_;
    if (size_ > 0) std::memcpy(data_, bytes.data(), size_);
  }
  ~GuardedBytes() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  std::size_t span_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
};

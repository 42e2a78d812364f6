// Owners of the Windows handles the collectors open: each closes its handle
// when it goes out of scope, so a phase that ends early (a stop, a failure,
// an exception such as running out of memory) leaks none of them.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

// One handle with the call that closes it. `isOpen` says which values hold
// nothing to close (a null handle, INVALID_HANDLE_VALUE for file handles).
template <typename Handle, typename Traits>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle handle) : handle_(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, Traits::empty())) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, Traits::empty()));
    return *this;
  }
  ~Owned() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return Traits::isOpen(handle_); }
  // Closes what it holds and takes `handle` instead.
  void reset(Handle handle = Traits::empty()) {
    if (Traits::isOpen(handle_)) Traits::close(handle_);
    handle_ = handle;
  }
  // Where an API writes the handle it opens: whatever was held is closed first.
  Handle* put() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::empty();
};

struct KernelHandleTraits {  // CreateFileW, CreateToolhelp32Snapshot: INVALID_HANDLE_VALUE on failure
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool isOpen(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(HANDLE h) { CloseHandle(h); }
};
struct FindHandleTraits {  // FindFirstFileExW
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool isOpen(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(HANDLE h) { FindClose(h); }
};
struct RegistryKeyTraits {  // RegOpenKeyExW
  static HKEY empty() { return nullptr; }
  static bool isOpen(HKEY k) { return k != nullptr; }
  static void close(HKEY k) { RegCloseKey(k); }
};

using OwnedHandle = Owned<HANDLE, KernelHandleTraits>;  // OpenProcess too: null is empty as well
using OwnedFind = Owned<HANDLE, FindHandleTraits>;
using OwnedKey = Owned<HKEY, RegistryKeyTraits>;

// CoInitializeEx on this thread for as long as it lives; CoUninitialize only
// when the initialisation succeeded (S_OK or S_FALSE), as COM requires.
class ComScope {
 public:
  explicit ComScope(DWORD model) : ready_(SUCCEEDED(CoInitializeEx(nullptr, model))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (ready_) CoUninitialize();
  }
  bool ready() const { return ready_; }

 private:
  bool ready_;
};

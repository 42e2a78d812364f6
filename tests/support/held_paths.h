// Calls on chosen paths held as the player would hold them (an open waiting
// for an oplock break they never acknowledge), for as long as a test runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/held_calls.h"
#include "support/blocked_workers.h"

namespace test_files {

// While it lives, every call that this thread makes through runHeldCall
// (held_calls.h) on a path for which `held(path, call)` is true waits at a
// gate, on its worker; `call` counts the calls on that path from 1. When it
// goes, the gate opens and the workers given up on are waited for, so that
// none is still blocked when the test ends.
class HeldPaths {
 public:
  using Choice = std::function<bool(const std::wstring& path, int call)>;

  explicit HeldPaths(Choice held)
      : shared_(std::make_shared<Shared>()),
        delay_([shared = shared_, held = std::move(held)](const std::wstring& path) {
          int call = 0;
          {
            const std::lock_guard<std::mutex> lock(shared->lock);
            call = ++shared->calls[path];
          }
          if (held(path, call)) shared->gate.wait();
        }) {
    EXPECT_TRUE(settleBlockedWorkers()) << "workers of an earlier test are still blocked";
  }
  ~HeldPaths() {
    shared_->gate.release();
    EXPECT_TRUE(settleBlockedWorkers());
  }
  HeldPaths(const HeldPaths&) = delete;
  HeldPaths& operator=(const HeldPaths&) = delete;

  // Calls that came to the gate so far.
  int held() const { return shared_->gate.entered; }
  // Calls made on `path` so far, held or not.
  int calls(const std::wstring& path) const {
    const std::lock_guard<std::mutex> lock(shared_->lock);
    const auto found = shared_->calls.find(path);
    return found == shared_->calls.end() ? 0 : found->second;
  }

 private:
  // Shared with the workers, which may outlive the test's frame.
  struct Shared {
    Gate gate;
    mutable std::mutex lock;
    std::map<std::wstring, int> calls;
  };
  std::shared_ptr<Shared> shared_;
  HeldCallDelay delay_;
};

}  // namespace test_files

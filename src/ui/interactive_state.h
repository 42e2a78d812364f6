// What the three threads of the full-screen interface share: the UI thread
// (FTXUI loop, keys, drawing), the scan thread (claim, scan) and the ticker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ui/console_setup.h"
#include "ui/session_outcomes.h"

namespace ui {

enum class Screen : int { consent = 0, codeEntry = 1, scanning = 2, result = 4 };

// Fields without a comment on their own are guarded by `mutex`.
struct State {
  State(const Links& links, bool noWait)
      : noWait(noWait), scanStart(std::chrono::steady_clock::now()), uiStart(scanStart), links(links) {}

  std::mutex mutex;
  std::condition_variable cv;  // consent, code submitted, cancel, shutdown
  Screen screen = Screen::consent;
  bool consentGiven = false;
  std::optional<std::string> submittedCode;  // handed from the keys to the scan thread
  std::atomic<bool> cancel{false};           // never cleared
  std::atomic<bool> tickerRunning{true};
  bool claimBusy = false;
  std::string codeError;
  bool finalIsError = false;
  std::string finalMessage;
  std::atomic<double> progress{0.0};
  std::atomic<int> stage{0};
  Outcome outcome = Outcome::complete;
  const bool noWait;
  std::chrono::steady_clock::time_point scanStart;
  const std::chrono::steady_clock::time_point uiStart;  // base of every animation
  int exitCode = 1;       // written by the scan thread; read after it was joined
  std::string typedCode;  // edited on the UI thread only, read by the frame under the lock
  // The consent page's scrolling, on the UI thread only: the first line of the
  // disclosure shown (asked for by the keys, kept in range by each frame), and
  // what the last frame found: the largest first line and the lines per page.
  int consentScroll = 0;
  int consentScrollMax = 0;
  int consentPageRows = 0;
  const Links links;
};

}  // namespace ui

#include "ui/controller.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "ui/interactive.h"

namespace ui {

const ftxui::Event ctrlC = ftxui::Event::Special("\x03");

namespace {

using Lock = std::unique_lock<std::mutex>;

void showScreen(const Controller& c, Screen screen) {
  {
    Lock lock(c.state.mutex);
    c.state.screen = screen;
  }
  c.refresh();
}

bool isAsciiAlnum(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

}  // namespace

std::string formatCode(const std::string& typed) {
  std::string out;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (i == 4 || i == 8) out += '-';
    out += typed[i];
  }
  return out;
}

void cancelAll(State& state) {
  state.cancel = true;
  // Taking the lock once, however briefly, means that a waiter is either
  // already asleep (and gets the notification) or has not yet tested the flag
  // (and will see it). Without it a wake-up could fall between a waiter's test
  // and its sleep, and the scan thread would wait for a code forever.
  { Lock lock(state.mutex); }
  state.cv.notify_all();
}

void finish(const Controller& c, const char* message, int exitCode, bool isError, Outcome outcome) {
  State& s = c.state;
  {
    Lock lock(s.mutex);
    s.screen = Screen::result;
    s.finalMessage = message != nullptr ? message : "";
    s.outcome = outcome;
    s.finalIsError = isError;
  }
  s.exitCode = exitCode;
  c.refresh();
  if (s.noWait) c.exitLoop();
}

void onProgress(const Controller& c, double fraction, net::Stage stage) {
  c.state.progress = fraction;
  c.state.stage = static_cast<int>(stage);
  c.refresh();
}

void sleepFor(State& state, int ms) {
  Lock lock(state.mutex);
  state.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state.cancel.load(); });
}

namespace {

void scanRoad(const Controller& c) {
  State& s = c.state;
  {
    Lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.consentGiven || s.cancel; });
    if (s.cancel) return;
  }
  showScreen(c, Screen::codeEntry);

  net::Session session;
  bool claimed = false;
  for (int invalidCodes = 0; invalidCodes < maxClaimAttempts;) {
    if (s.cancel) break;
    std::string code;
    {
      Lock lock(s.mutex);
      s.cv.wait(lock, [&] { return s.submittedCode.has_value() || s.cancel; });
      if (s.cancel) return;
      code = *s.submittedCode;
      s.submittedCode.reset();
    }
    const net::ClaimResult result = c.claim(code);
    // Cut short by a cancel: its status says nothing about the code.
    if (s.cancel) return;
    {
      Lock lock(s.mutex);
      s.claimBusy = false;
    }
    if (result.status == net::ClaimStatus::ok) {
      session = result.session;
      claimed = true;
      c.refresh();
      break;
    }
    if (result.status != net::ClaimStatus::invalidCode) {
      finish(c, claimFailureMessage(c.text, result.status), 1, true, Outcome::complete);
      return;
    }
    {
      Lock lock(s.mutex);
      s.codeError = c.text.codeInvalid;
    }
    c.refresh();
    ++invalidCodes;
  }
  if (!claimed) {
    if (!s.cancel) finish(c, c.text.tooManyAttempts, 1, true, Outcome::complete);
    return;
  }

  if (s.cancel) return;
  {
    Lock lock(s.mutex);
    s.scanStart = std::chrono::steady_clock::now();
  }
  showScreen(c, Screen::scanning);
  s.progress = 0.0;
  c.refresh();

  net::ScanCallbacks callbacks;
  callbacks.cancelled = [&s] { return s.cancel.load(); };
  callbacks.progress = [&c](double fraction, net::Stage stage) { onProgress(c, fraction, stage); };
  callbacks.sleep = [&s](int ms) { sleepFor(s, ms); };
  const net::ScanResult result = c.scan(session, callbacks);

  if (s.cancel) return;
  if (const std::optional<Outcome> outcome = scanOutcome(result)) {
    {
      Lock lock(s.mutex);
      s.progress = 1.0;
      s.stage = static_cast<int>(net::Stage::finishing);
    }
    c.refresh();
    if (!s.noWait) sleepFor(s, resultPauseMs);
    if (s.cancel) return;
    finish(c, nullptr, 0, false, *outcome);
    return;
  }
  const ScanFailure failure = scanFailure(c.text, result);
  finish(c, failure.message, failure.exitCode, true, Outcome::complete);
}

// The consent page's disclosure: arrows move a line, Page keys a page less
// one line (that line stays in sight), Home and End to either end. The range
// is the one the last frame found.
void scrollConsent(State& s, const ftxui::Event& event) {
  const int page = std::max(1, s.consentPageRows - 1);
  int step = 0;
  if (event == ftxui::Event::ArrowDown) {
    step = 1;
  } else if (event == ftxui::Event::ArrowUp) {
    step = -1;
  } else if (event == ftxui::Event::PageDown) {
    step = page;
  } else if (event == ftxui::Event::PageUp) {
    step = -page;
  } else if (event == ftxui::Event::End) {
    step = s.consentScrollMax;
  } else if (event == ftxui::Event::Home) {
    step = -s.consentScrollMax;
  }
  s.consentScroll = std::clamp(s.consentScroll + step, 0, s.consentScrollMax);
}

}  // namespace

void scanThread(const Controller& c) {
  try {
    scanRoad(c);
  } catch (...) {
    if (c.state.cancel) return;
    try {
      finish(c, c.text.sessionFailed, 1, true, Outcome::complete);
    } catch (...) {
      // Not even the result screen could be set: leave with the same code.
      c.state.exitCode = 1;
      try {
        c.exitLoop();
      } catch (...) {
      }
    }
  }
}

void interrupt(const Controller& c) {
  cancelAll(c.state);
  c.exitLoop();
}

bool onEvent(const Controller& c, const ftxui::Event& event) {
  State& s = c.state;
  if (event == ctrlC) {
    interrupt(c);
    return true;
  }

  Screen screen;
  bool claimBusy;
  {
    Lock lock(s.mutex);
    screen = s.screen;
    claimBusy = s.claimBusy;
  }

  switch (screen) {
    case Screen::consent:
      if (event == ftxui::Event::Return) {
        Lock lock(s.mutex);
        s.consentGiven = true;
        s.cv.notify_all();
      } else {
        scrollConsent(s, event);
      }
      break;
    case Screen::codeEntry:
      if (claimBusy) break;
      if (event == ftxui::Event::Return) {
        if (s.typedCode.empty()) break;
        Lock lock(s.mutex);
        s.submittedCode = formatCode(s.typedCode);
        s.codeError.clear();
        s.claimBusy = true;
        s.cv.notify_all();
      } else if (event == ftxui::Event::Backspace) {
        if (!s.typedCode.empty()) s.typedCode.pop_back();
      } else if (event.is_character()) {
        // A pasted code arrives as characters too: its hyphens are dropped.
        for (char ch : event.input()) {
          if (!isAsciiAlnum(ch) || s.typedCode.size() >= static_cast<std::size_t>(maxCodeChars)) continue;
          s.typedCode += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        }
      }
      break;
    case Screen::scanning:
      break;
    case Screen::result:
      if (event == ftxui::Event::Return || event == ftxui::Event::Escape || event.is_character()) c.exitLoop();
      break;
  }
  return true;
}

void tickerThread(const Caps& caps, State& state, const std::function<void()>& refresh) {
  const std::chrono::milliseconds period(caps.animate ? tickerFastMs : tickerSlowMs);
  try {
    while (state.tickerRunning) {
      refresh();
      // Woken when the threads are stopped, so that a second between frames
      // does not hold up the end of the program.
      Lock lock(state.mutex);
      state.cv.wait_for(lock, period, [&] { return !state.tickerRunning; });
    }
  } catch (...) {
    // A redraw request that failed: the screen still follows keys and state
    // changes, only the clock and the animations stop.
  }
}

namespace {

// Stops and joins the two threads on every way out of `runSession`.
struct Workers {
  State& state;
  std::thread scan;
  std::thread ticker;

  ~Workers() {
    state.tickerRunning = false;
    cancelAll(state);
    if (scan.joinable()) scan.join();
    if (ticker.joinable()) ticker.join();
  }
};

}  // namespace

int runSession(const Caps& caps, const Controller& c, const std::function<void()>& uiLoop,
               const std::function<void(const char* message)>& showFailure) {
  State& s = c.state;
  bool loopFailed = false;
  {
    Workers workers{s, {}, {}};
    try {
      workers.scan = std::thread([&c] { scanThread(c); });
      workers.ticker = std::thread([&caps, &s, &c] { tickerThread(caps, s, c.refresh); });
      uiLoop();
    } catch (...) {
      loopFailed = true;
    }
  }
  if (!loopFailed) return s.exitCode;
  {
    Lock lock(s.mutex);
    if (s.screen == Screen::result) return s.exitCode;  // the outcome was already shown
  }
  try {
    showFailure(c.text.sessionFailed);
  } catch (...) {
  }
  return 1;
}

}  // namespace ui

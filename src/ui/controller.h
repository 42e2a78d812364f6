// The decisions of the full-screen interface, apart from the terminal and the
// network: the scan thread's road, the key handler and the ticker. `run`
// wires them to FTXUI and the HTTPS client; tests wire them to stand-ins.
#pragma once

#include <functional>
#include <string>

#include <ftxui/component/event.hpp>

#include "session/claim.h"
#include "session/scan.h"
#include "ui/console_setup.h"
#include "ui/interactive_state.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"

namespace ui {

// FTXUI 5 has no name for it: the byte that Ctrl+C gives when the console
// hands it over as input.
extern const ftxui::Event ctrlC;

struct Controller {
  State& state;
  const Text& text;
  std::function<void()> refresh;   // asks the loop for a new frame; any thread
  std::function<void()> exitLoop;  // asks the loop to end; any thread
  std::function<net::ClaimResult(const std::string& code)> claim;
  std::function<net::ScanResult(const net::Session&, const net::ScanCallbacks&)> scan;
};

// Body of the scan thread: consent, codes, claim, scan, result screen. An
// exception out of any step is the "session failed" result (unless a cancel
// was asked for, which shows nothing).
void scanThread(const Controller& controller);
// Handles one event on the UI thread; every event counts as handled.
bool onEvent(const Controller& controller, const ftxui::Event& event);
// What Ctrl+C does, from the key or from the console's control event on any
// thread: cancel the work and end the loop.
void interrupt(const Controller& controller);
// Moves to the result screen with its exit code; with --no-wait also ends the loop.
void finish(const Controller& controller, const char* message, int exitCode, bool isError, Outcome outcome);
void onProgress(const Controller& controller, double fraction, net::Stage stage);
// Waits until the time has passed or a cancel was asked for.
void sleepFor(State& state, int ms);
// Stores the cancel flag and wakes every waiter.
void cancelAll(State& state);
// Asks for a frame every 83 ms with animations, else every second, while
// `tickerRunning` holds.
void tickerThread(const Caps& caps, State& state, const std::function<void()>& refresh);

// Runs the scan thread and the ticker around `uiLoop` (the UI loop, on the
// calling thread) and returns the exit code. Both threads are stopped and
// joined on every way out. When the UI loop fails (an exception) before a
// result screen was reached, the outcome is "session failed", told through
// `showFailure` once the loop is gone, with exit code 1.
int runSession(const Caps& caps, const Controller& controller, const std::function<void()>& uiLoop,
               const std::function<void(const char* message)>& showFailure);

}  // namespace ui

// The console as the program found it, and the console's control events
// (Ctrl+C, Ctrl+Break, closing the window). Windows delivers a control event
// on a thread of its own, to the handlers in the reverse order of their
// registration, until one answers that it took the event.
#pragma once

#include <functional>
#include <mutex>

namespace ui {

// The settings the program changes: the output code page, the output mode
// (virtual-terminal processing) and the input mode (the interface library's
// raw input). Each is put back only when it could be read.
struct ConsoleSettings {
  unsigned int outputCodePage = 0;  // 0: the process has no console
  bool haveOutputMode = false;
  unsigned long outputMode = 0;
  bool haveInputMode = false;
  unsigned long inputMode = 0;
};

ConsoleSettings readConsoleSettings();
void restoreConsoleSettings(const ConsoleSettings& settings);

// How long the program has, after a Ctrl+C or Ctrl+Break, to end by its own
// paths (each polls the cancel, also while a request is waited for) before
// it is ended from outside them.
inline constexpr int interruptGraceMs = 1000;

// A Ctrl+C or Ctrl+Break came as the console's control event, in any mode.
// Never cleared. (The full-screen interface takes the Ctrl+C key as input
// and has a cancel flag of its own.)
bool interrupted();
// Waits the milliseconds, or less once `interrupted` holds; true when it does.
bool sleepUnlessInterrupted(int ms);

// Starts, once per process, a thread that waits `interruptGraceMs`, then puts
// the console back as found and ends the process with exit code 1: the bound
// on a cancel whose paths are stuck. When the program ends by itself first,
// the thread ends with it. Any thread may call it, any number of times.
void endProcessSoon();

// Keeps the console as found for the whole run: saves the settings and
// switches the output to UTF-8; puts everything back when destroyed, and
// also before Windows ends the program for a control event that nothing else
// took (closing the window, logging off).
//
// While it lives, Ctrl+C and Ctrl+Break that nothing ahead of it took (the
// plain mode, the diagnose report) set `interrupted` and do not end the
// program at once: the program's own paths stop and end with exit code 1,
// and should they not within `interruptGraceMs`, the console is put back and
// the process ended with 1.
struct ConsoleKeeper {
  ConsoleKeeper();
  ~ConsoleKeeper();
  ConsoleKeeper(const ConsoleKeeper&) = delete;
  ConsoleKeeper& operator=(const ConsoleKeeper&) = delete;

  // Both standard input and standard output were consoles (their modes could
  // be read) when the keeper saved the settings: a person can type.
  bool bothConsoles() const;
};

// Where Ctrl+C and Ctrl+Break go while the full-screen interface runs.
struct InterruptRoute {
  std::mutex mutex;
  std::function<void()> interrupt;  // empty: the event is taken and dropped
};

// Ctrl+C and Ctrl+Break call the route's interrupt and count as taken (true);
// other events are left to the next handler (false). The route's lock is held
// during the call, so once a caller has emptied the route under that lock, no
// interrupt runs any more.
bool routeControlEvent(InterruptRoute& route, unsigned long eventType);

// While it lives, Ctrl+C and Ctrl+Break call `interrupt`, from the thread
// Windows starts for the event, ahead of every other handler: the interface
// library's own signal path never sees them. They also set `interrupted`, and
// the process is ended with exit code 1 should it still run `interruptGraceMs`
// later.
struct InterruptScope {
  explicit InterruptScope(std::function<void()> interrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

}  // namespace ui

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

// Keeps the console as found for the whole run: saves the settings and
// switches the output to UTF-8; puts everything back when destroyed, and
// also before Windows ends the program for a control event that nothing else
// took (Ctrl+C in the plain mode, closing the window).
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
// library's own signal path never sees them.
struct InterruptScope {
  explicit InterruptScope(std::function<void()> interrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

}  // namespace ui

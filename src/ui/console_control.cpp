#include "ui/console_control.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <thread>
#include <utility>

namespace ui {
namespace {

// Read once before the handler that uses it is registered, never written after.
ConsoleSettings foundSettings;

InterruptRoute interfaceRoute;

std::atomic<bool> interruptSeen{false};
std::mutex interruptMutex;
std::condition_variable interruptWake;
std::atomic<bool> endArmed{false};

bool isInterrupt(DWORD eventType) { return eventType == CTRL_C_EVENT || eventType == CTRL_BREAK_EVENT; }

void markInterrupted() {
  interruptSeen = true;
  // As with every flag a waiter tests under the lock: take it once, so the
  // wake-up cannot fall between a waiter's test and its sleep.
  { std::lock_guard<std::mutex> lock(interruptMutex); }
  interruptWake.notify_all();
}

void endAfterGrace() {
  Sleep(static_cast<DWORD>(interruptGraceMs));
  restoreConsoleSettings(foundSettings);
  // Not ExitProcess: the path that did not end may hold a lock (the C
  // runtime's, the heap's) that the exit's clean-up would wait for forever.
  TerminateProcess(GetCurrentProcess(), 1);
}

// Starts the bound on its own thread; false when no thread could be had.
bool armEnd() {
  if (endArmed.exchange(true)) return true;
  try {
    std::thread(endAfterGrace).detach();
    return true;
  } catch (...) {
    endArmed = false;
    return false;
  }
}

// The handler returns at once: the handlers may be called under the lock of
// the handler list, which SetConsoleCtrlHandler takes too, so a handler that
// waited would hold up the program's own way out (the keeper takes its
// handler off on that way).
BOOL takeInterrupt() {
  markInterrupted();
  if (armEnd()) return TRUE;
  // No thread for the bound: leave the event to Windows, which ends the
  // program at once (with its own exit code), the console put back first.
  restoreConsoleSettings(foundSettings);
  return FALSE;
}

// Last in the chain. Ctrl+C and Ctrl+Break that nothing ahead took are the
// cancel of the plain mode and the diagnose report. For any other event
// Windows ends the program next: put the console back first.
BOOL WINAPI keepConsole(DWORD eventType) {
  if (isInterrupt(eventType)) return takeInterrupt();
  restoreConsoleSettings(foundSettings);
  return FALSE;
}

BOOL WINAPI interruptInterface(DWORD eventType) {
  if (!routeControlEvent(interfaceRoute, eventType)) return FALSE;
  takeInterrupt();
  return TRUE;  // the interface's own end follows; it was told before the bound was set
}

}  // namespace

bool interrupted() { return interruptSeen.load(); }

bool sleepUnlessInterrupted(int ms) {
  std::unique_lock<std::mutex> lock(interruptMutex);
  return interruptWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return interruptSeen.load(); });
}

void endProcessSoon() {
  armEnd();  // without a thread, the program's own paths are all that is left
}

ConsoleSettings readConsoleSettings() {
  ConsoleSettings settings;
  settings.outputCodePage = GetConsoleOutputCP();
  DWORD mode = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    settings.haveOutputMode = true;
    settings.outputMode = mode;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
    settings.haveInputMode = true;
    settings.inputMode = mode;
  }
  return settings;
}

void restoreConsoleSettings(const ConsoleSettings& settings) {
  if (settings.haveInputMode) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), settings.inputMode);
  if (settings.haveOutputMode) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), settings.outputMode);
  if (settings.outputCodePage != 0) SetConsoleOutputCP(settings.outputCodePage);
}

ConsoleKeeper::ConsoleKeeper() {
  foundSettings = readConsoleSettings();
  SetConsoleCtrlHandler(keepConsole, TRUE);
  SetConsoleOutputCP(CP_UTF8);
}

ConsoleKeeper::~ConsoleKeeper() {
  SetConsoleCtrlHandler(keepConsole, FALSE);
  restoreConsoleSettings(foundSettings);
}

bool ConsoleKeeper::bothConsoles() const { return foundSettings.haveInputMode && foundSettings.haveOutputMode; }

bool routeControlEvent(InterruptRoute& route, unsigned long eventType) {
  if (eventType != CTRL_C_EVENT && eventType != CTRL_BREAK_EVENT) return false;
  std::lock_guard<std::mutex> lock(route.mutex);
  try {
    if (route.interrupt) route.interrupt();
  } catch (...) {
    // Nothing may leave a handler thread (it would end the process). The
    // cancel flag is set before anything that can fail, so the scan stops.
  }
  return true;
}

InterruptScope::InterruptScope(std::function<void()> interrupt) {
  // The C runtime registers its own console handler on its first signal()
  // call for SIGINT (the interface library makes one when its loop starts);
  // a handler registered before that would be asked after it, and the
  // runtime would turn Ctrl+C into the library's signal path. Have it
  // register now, so this handler, registered next, is asked first.
  std::signal(SIGINT, SIG_DFL);
  {
    std::lock_guard<std::mutex> lock(interfaceRoute.mutex);
    interfaceRoute.interrupt = std::move(interrupt);
  }
  SetConsoleCtrlHandler(interruptInterface, TRUE);
}

InterruptScope::~InterruptScope() {
  SetConsoleCtrlHandler(interruptInterface, FALSE);
  // An event already on its way waits here until its interrupt has returned.
  std::lock_guard<std::mutex> lock(interfaceRoute.mutex);
  interfaceRoute.interrupt = nullptr;
}

}  // namespace ui

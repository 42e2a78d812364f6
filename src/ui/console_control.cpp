#include "ui/console_control.h"

#include <windows.h>

#include <csignal>
#include <utility>

namespace ui {
namespace {

// Read once before the handler that uses it is registered, never written after.
ConsoleSettings foundSettings;

InterruptRoute interfaceRoute;

// Last in the chain: nothing ahead took the event, and Windows ends the
// program next. Put the console back first.
BOOL WINAPI restoreBeforeExit(DWORD) {
  restoreConsoleSettings(foundSettings);
  return FALSE;
}

BOOL WINAPI interruptInterface(DWORD eventType) { return routeControlEvent(interfaceRoute, eventType) ? TRUE : FALSE; }

}  // namespace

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
  SetConsoleCtrlHandler(restoreBeforeExit, TRUE);
  SetConsoleOutputCP(CP_UTF8);
}

ConsoleKeeper::~ConsoleKeeper() {
  SetConsoleCtrlHandler(restoreBeforeExit, FALSE);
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

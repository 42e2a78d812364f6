#include "ui/interactive.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <ftxui/component/component.hpp>
#include <ftxui/component/loop.hpp>
#include <ftxui/component/screen_interactive.hpp>
#include <ftxui/screen/terminal.hpp>

#include "session/claim.h"
#include "session/scan.h"
#include "ui/controller.h"
#include "ui/frame_render.h"
#include "ui/interactive_state.h"
#include "ui/theme.h"

namespace ui {
namespace {

// FTXUI writes each frame through std::cout and flushes once at its end. In
// text mode the C runtime would re-encode those bytes for the console; in
// binary mode with a buffer larger than a frame the UTF-8 reaches the console
// unchanged, in one write per frame.
struct FrameOutput {
  int fd = -1;
  int previousMode = -1;

  FrameOutput() {
    std::fflush(stdout);
    fd = _fileno(stdout);
    if (fd >= 0) previousMode = _setmode(fd, _O_BINARY);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
  }
  ~FrameOutput() {
    std::fflush(stdout);
    if (fd >= 0 && previousMode != -1) _setmode(fd, previousMode);
  }
  FrameOutput(const FrameOutput&) = delete;
  FrameOutput& operator=(const FrameOutput&) = delete;
};

// The other threads reach the loop only through here. FTXUI 5 drops its task
// queue's sender when the loop ends, and a post racing with that would use a
// freed object; so posts are only made while the loop is known to run, and
// asking it to end closes this door first.
struct LoopDoor {
  std::mutex mutex;
  ftxui::ScreenInteractive* app = nullptr;
};

void openDoor(LoopDoor& door, ftxui::ScreenInteractive& app) {
  std::lock_guard<std::mutex> lock(door.mutex);
  door.app = &app;
}

void postRedraw(LoopDoor& door) {
  std::lock_guard<std::mutex> lock(door.mutex);
  if (door.app != nullptr) door.app->PostEvent(ftxui::Event::Custom);
}

void endLoop(LoopDoor& door) {
  std::lock_guard<std::mutex> lock(door.mutex);
  if (door.app == nullptr) return;
  door.app->Exit();
  door.app = nullptr;
}

// With processed input on, Windows turns Ctrl+C into a signal; off, it comes
// as the key byte 0x03, which the key handler treats as "cancel and leave".
// FTXUI puts back the input mode it found when the loop ends.
void takeCtrlCAsKey() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) SetConsoleMode(in, mode & ~ENABLE_PROCESSED_INPUT);
}

void loop(http::Client* client, const Caps& caps, const Text& text, State& state) {
  const Theme theme = makeTheme(caps);
  FrameOutput output;
  auto app = ftxui::ScreenInteractive::Fullscreen();
  app.TrackMouse(false);
  LoopDoor door;

  const Controller controller{
      state,
      text,
      [&door] { postRedraw(door); },
      [&door] { endLoop(door); },
      [client](const std::string& code) { return net::claim(*client, code); },
      [client](const net::Session& session, const net::ScanCallbacks& callbacks) {
        return net::scan(*client, session, callbacks);
      },
  };

  std::thread scanWorker([&controller] { scanThread(controller); });
  std::thread ticker([&caps, &state, &controller] { tickerThread(caps, state, controller.refresh); });

  {
    ftxui::Component component =
        ftxui::Renderer([&] {
          const ftxui::Dimensions size = ftxui::Terminal::Size();
          return renderFrame(caps, theme, text, state, size.dimx, size.dimy, std::chrono::steady_clock::now());
        }) |
        ftxui::CatchEvent([&controller](const ftxui::Event& event) { return onEvent(controller, event); });
    ftxui::Loop running(&app, component);  // alternate screen, raw input, until it is destroyed
    takeCtrlCAsKey();
    openDoor(door, app);
    postRedraw(door);
    running.Run();
    endLoop(door);
  }

  state.tickerRunning = false;
  cancelAll(state);
  scanWorker.join();
  ticker.join();
}

}  // namespace

int run(http::Client* client, const Caps& caps, const Text& text, const Links& links, bool noWait) {
  State state(links, noWait);
  loop(client, caps, text, state);
  return state.exitCode;
}

}  // namespace ui

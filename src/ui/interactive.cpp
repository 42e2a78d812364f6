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

#include "foundation/text_utils.h"
#include "session/claim.h"
#include "session/scan.h"
#include "ui/client_cancel.h"
#include "ui/console_control.h"
#include "ui/controller.h"
#include "ui/frame_render.h"
#include "ui/interactive_state.h"
#include "ui/loop_door.h"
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

// With processed input on, Windows turns Ctrl+C into a control event; off, it
// comes as the key byte 0x03, which the key handler treats as "cancel and
// leave". Both end the same way. FTXUI puts back the input mode it found when
// the loop ends.
void takeCtrlCAsKey() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) SetConsoleMode(in, mode & ~ENABLE_PROCESSED_INPUT);
}

// The FTXUI loop on the calling thread, until something ends it.
void uiLoop(const Caps& caps, const Theme& theme, const Text& text, State& state, const Controller& controller,
            LoopDoor& door) {
  FrameOutput output;
  auto app = ftxui::ScreenInteractive::Fullscreen();
  app.TrackMouse(false);
  ftxui::Component component =
      ftxui::Renderer([&] {
        const ftxui::Dimensions size = ftxui::Terminal::Size();
        return renderFrame(caps, theme, text, state, size.dimx, size.dimy, std::chrono::steady_clock::now());
      }) |
      ftxui::CatchEvent([&controller](const ftxui::Event& event) { return onEvent(controller, event); });
  ftxui::Loop running(&app, component);  // alternate screen, raw input, until it is destroyed
  takeCtrlCAsKey();
  OpenDoor open(
      door, [&app] { app.PostEvent(ftxui::Event::Custom); }, [&app] { app.Exit(); });
  postRedraw(door);
  running.Run();
}

}  // namespace

int run(http::Client* client, const Caps& caps, const Text& text, const Links& links, bool noWait) {
  State state(links, noWait);
  const Theme theme = makeTheme(caps);
  LoopDoor door;
  // A claim or a request of the scan that the server holds ends with the cancel.
  const ClientCancel requestsCancel(*client, [&state] { return state.cancel.load(); });
  const Controller controller{
      state,
      text,
      [&door] { postRedraw(door); },
      [&door, &state] {
        // With the cancel set this is Ctrl+C (the key or the console's event):
        // the program ends within the grace, whatever still runs.
        if (state.cancel) endProcessSoon();
        endLoop(door);
      },
      [client](const std::string& code) { return net::claim(*client, code); },
      [client](const net::Session& session, const net::ScanCallbacks& callbacks) {
        return net::scan(*client, session, callbacks);
      },
  };
  // Until both threads are joined: a Ctrl+C while a claim is still out ends
  // nothing more abruptly than the first one did.
  InterruptScope interrupts([&controller] { interrupt(controller); });
  return runSession(
      caps, controller, [&] { uiLoop(caps, theme, text, state, controller, door); },
      [](const char* message) { writeOut(std::string(message) + "\n"); });
}

}  // namespace ui

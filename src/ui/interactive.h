// The animated full-screen interface: consent, session code, claim, scan and
// result on one page, drawn by FTXUI on the terminal's alternate screen.
#pragma once

#include <string>

#include "session/http_client.h"
#include "ui/console_setup.h"
#include "ui/text_tables.h"

namespace ui {

inline constexpr int maxCodeChars = 12;
inline constexpr int resultPauseMs = 1200;
inline constexpr int tickerFastMs = 83;
inline constexpr int tickerSlowMs = 1000;

// Runs one session on the calling thread's terminal and returns the process
// exit code. Starts a scan thread and a ticker thread and joins both before
// it returns.
int run(http::Client* client, const Caps& caps, const Text& text, const Links& links, bool noWait);

// "AB12CD34EF56" reads "AB12-CD34-EF56": a hyphen before the fifth and before
// the ninth character, where those exist.
std::string formatCode(const std::string& typed);

}  // namespace ui

// One frame of the full-screen interface: the consent and scanning screens,
// the animation counters, and the whole page for the current screen.
#pragma once

#include <chrono>
#include <string>

#include <ftxui/dom/elements.hpp>

#include "ui/console_setup.h"
#include "ui/interactive_state.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace ui {

inline constexpr int spinnerFrameMs = 90;
inline constexpr int logoRevealMs = 70;
inline constexpr int cursorBlinkMs = 500;

struct AnimationCounters {
  int frame = 0;     // spinner frame
  int logoRows = 0;  // logo lines revealed so far
  bool blink = false;  // cursor shown in this half second
};

AnimationCounters animationCounters(const Caps& caps, std::chrono::steady_clock::duration sinceUiStart);

// "0%" to "100%", rounded half away from zero and clamped.
std::string percentText(double progress);
// Minutes and seconds since the scan started, "%02lld:%02lld"; minutes grow past 99.
std::string clockText(std::chrono::steady_clock::duration sinceScanStart);

// Disclosure lines a header has to leave on the consent page (unless the
// whole disclosure is shorter): below that the page goes without one.
inline constexpr int consentMinimumLines = 8;

struct ConsentView {
  ftxui::Element element;
  int scroll = 0;     // the first disclosure line shown, kept in range
  int scrollMax = 0;  // 0 when the disclosure is shown whole
  int pageRows = 0;   // disclosure lines shown at once
};

// The consent page in at most `rows` rows: the disclosure whole when it fits,
// otherwise a window of it from line `scroll` with a hint under it that tells
// the keys and the lines shown. The read-only note and the key hints are
// always there.
ConsentView consentScreen(const Caps& caps, const Theme& theme, const Text& text, int column, int rows, int scroll);
ftxui::Element scanningScreen(const Caps& caps, const Theme& theme, const Text& text, double progress, int stage,
                              std::chrono::steady_clock::duration sinceScanStart, int frame, int column);

// The whole page for the state's current screen, built while holding the
// state's lock. `width` and `height` are the terminal's size in cells.
ftxui::Element renderFrame(const Caps& caps, const Theme& theme, const Text& text, State& state, int width, int height,
                           std::chrono::steady_clock::time_point now);

}  // namespace ui

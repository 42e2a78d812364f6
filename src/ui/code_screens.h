// The session-code screen and the result screen of the full-screen interface.
#pragma once

#include <string>

#include <ftxui/dom/elements.hpp>

#include "ui/console_setup.h"
#include "ui/interactive_state.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace ui {

inline constexpr const char* errorMark = "♦ ";  // the same with and without unicode glyphs
inline constexpr int codeBoxMinWidth = 20;

inline constexpr const char* spinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr const char* asciiSpinnerFrames[4] = {"|", "/", "-", "\\"};

// The spinner glyph of an animation frame (the frame number is never negative).
const char* spinnerGlyph(const Caps& caps, int frame);

// Reads `typedCode`, `claimBusy` and `codeError`; the caller holds the lock.
// Texts wrap within `width` columns.
ftxui::Element codeEntryScreen(const Caps& caps, const Theme& theme, const Text& text, const State& state, int frame,
                               bool blink, int width);

// Texts wrap within `width` columns; the site address and the domain are
// never cut: each moves to a line of its own when the line is full.
ftxui::Element finalScreen(const Caps& caps, const Theme& theme, const Text& text, const Links& links, bool isError,
                           Outcome outcome, const std::string& message, int width);

}  // namespace ui

// The eight colours of the full-screen interface, in the variant the
// terminal can show.
#pragma once

#include <ftxui/screen/color.hpp>

#include "ui/console_setup.h"

namespace ui {

struct Theme {
  ftxui::Color background;
  ftxui::Color surface;
  ftxui::Color border;
  ftxui::Color muted;
  ftxui::Color text;
  ftxui::Color secondary;
  ftxui::Color error;
  ftxui::Color accent;
};

// 24-bit colours with `trueColor`, the 16-colour palette with `color` alone,
// and the terminal's own colours (all default) without `color`. With
// `trueColor` it also tells FTXUI that 24-bit colours may be used (see there).
Theme makeTheme(const Caps& caps);

}  // namespace ui

#include "ui/theme.h"

#include <ftxui/screen/terminal.hpp>

namespace ui {
namespace {

// FTXUI maps a 24-bit colour down to a palette when the colour is made, if it
// guesses from TERM and COLORTERM that the terminal cannot show it. Our own
// capability decision wins; the logo's row colours are made later, so the
// setting stays for the run.
void useTrueColor() { ftxui::Terminal::SetColorSupport(ftxui::Terminal::Color::TrueColor); }

}  // namespace

Theme makeTheme(const Caps& caps) {
  using ftxui::Color;
  if (!caps.color) return Theme{};
  if (!caps.trueColor) {
    return Theme{Color::Black,     Color::GrayDark, Color::GrayDark, Color::GrayLight,
                 Color::GrayLight, Color::GrayDark, Color::RedLight, Color::BlueLight};
  }
  useTrueColor();
  return Theme{Color(10, 10, 11),    Color(26, 27, 31),    Color(38, 40, 45),  Color(102, 106, 115),
               Color(232, 230, 225), Color(154, 156, 163), Color(240, 72, 74), Color(111, 180, 232)};
}

}  // namespace ui

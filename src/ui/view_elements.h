// Small element builders shared by the screens of the full-screen interface.
// Each is a pure function of its arguments and builds a new element.
#pragma once

#include <string>
#include <vector>

#include <ftxui/dom/elements.hpp>

#include "ui/console_setup.h"
#include "ui/theme.h"

namespace ui {

inline constexpr int contentMaxWidth = 72;
inline constexpr int progressBarCells = 40;

// The title in the secondary colour over a light rule in the border colour.
ftxui::Element heading(const Theme& theme, const std::string& title);
// Two spaces, the bullet and a space in the accent colour, then the body
// wrapped beside them within `width` columns: one element per line.
ftxui::Elements bulletLines(const Theme& theme, const std::string& bullet, const std::string& body, int width);
// A key cap (" enter ") and its label.
ftxui::Element keyHint(const Caps& caps, const Theme& theme, const std::string& key, const std::string& label);
// What stands between two items of a row, and how it is drawn: dimmed in
// the muted colour, in the terminal's own when colours are off.
inline constexpr const char* dotSeparator = "  \xc2\xb7  ";
ftxui::Decorator dotSeparatorStyle(const Caps& caps, const Theme& theme);
// The items in a row that wraps within `width` columns, each but the last
// followed by "  ·  "; a separator stays at the end of the item before it.
ftxui::Element dotRow(const Caps& caps, const Theme& theme, ftxui::Elements items, int width);
// Always 40 cells: filled cells for the fraction, rounded, then empty ones.
ftxui::Element progressBar(const Theme& theme, double fraction);
// Two spaces, then the element in a column of at most 72 cells.
ftxui::Element indent(ftxui::Element element);

// One string per character: a lead byte decides the length (1 to 4), and a
// sequence cut off by the end of the text becomes one piece per byte.
std::vector<std::string> splitGlyphs(const std::string& text);

}  // namespace ui

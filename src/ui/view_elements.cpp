/*
 * Builds the small pieces the screens share: headings, bullet paragraphs, key caps, dotted rows
 * that wrap, a fixed-width progress bar and an indented column. The wrapping builders measure
 * their parts with the text layout functions and leave the line breaking to them.
 */
#include "ui/view_elements.h"

#include <cmath>
#include <utility>

#include "ui/text_layout.h"

namespace ui {

using namespace ftxui;

namespace {

std::string repeat(const char* glyph, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += glyph;
  return out;
}

}  // namespace

Element heading(const Theme& theme, const std::string& title) {
  return vbox({text(title) | color(theme.secondary), separator() | color(theme.border)});
}

Elements bulletLines(const Theme& theme, const std::string& bullet, const std::string& body, int width) {
  const std::string lead = "  " + bullet + " ";
  const int leadWidth = textWidth(lead);
  // The body wraps in the columns left after the lead. With a one-column bullet the lead is four
  // columns, so a width of 72 leaves 68 for the text.
  const std::vector<Line> lines = wrapWords(wordsOf(body, color(theme.text)), width - leadWidth);
  return hangingLines(hbox({text("  "), text(bullet + " ") | color(theme.accent)}), leadWidth, lines);
}

Element keyHint(const Caps& caps, const Theme& theme, const std::string& key, const std::string& label) {
  Element cap = text(" " + key + " ");
  if (caps.color) {
    cap = cap | color(theme.text) | bgcolor(theme.surface);
  } else {
    // Without colours, the cap is set apart by swapping the terminal's own foreground and
    // background.
    cap = cap | inverted;
  }
  return hbox({std::move(cap), text("  " + label) | color(theme.secondary)});
}

Decorator dotSeparatorStyle(const Caps& caps, const Theme& theme) {
  return caps.color ? color(theme.muted) | dim : Decorator(nothing);
}

Element dotRow(const Caps& caps, const Theme& theme, Elements items, int width) {
  Elements units;
  std::vector<int> widths;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Element unit = std::move(items[i]);
    if (i + 1 < items.size()) {
      unit = hbox({std::move(unit), text(dotSeparator) | dotSeparatorStyle(caps, theme)});
    }
    widths.push_back(columnsOf(unit));
    units.push_back(std::move(unit));
  }
  // Each unit's width already includes its trailing separator, so every gap is zero and a line
  // break falls after a separator, never before one.
  const std::vector<std::size_t> starts = lineStarts(widths, std::vector<int>(widths.size(), 0), width);
  Elements rows;
  for (std::size_t l = 0; l < starts.size(); ++l) {
    const std::size_t end = l + 1 < starts.size() ? starts[l + 1] : units.size();
    rows.push_back(hbox(Elements(units.begin() + static_cast<std::ptrdiff_t>(starts[l]),
                                 units.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  return vbox(std::move(rows));
}

Element progressBar(const Theme& theme, double fraction) {
  // NaN counts as empty. Clamping to [-1, 2] before scaling keeps lround in range for infinite or
  // huge fractions, and the checks below bring the result into 0..40. For 0.5, 20 cells are filled
  // and 20 are left empty; for 1.0125, the product 40.5 rounds to 41 and is cut to 40.
  long filled = std::isnan(fraction) ? 0 : std::lround(std::fmax(-1.0, std::fmin(2.0, fraction)) * progressBarCells);
  if (filled < 0) filled = 0;
  if (filled > progressBarCells) filled = progressBarCells;
  const int n = static_cast<int>(filled);
  return hbox({text(repeat("\xe2\x96\x88", n)) | color(theme.text),
               text(repeat("\xe2\x96\x91", progressBarCells - n)) | color(theme.secondary) | dim});
}

Element indent(Element element) {
  // The size cap alone would also take away the element's stretch, so a rule
  // would shrink to one cell; xflex gives it the width that is there. FTXUI
  // 5.0's cap lets a stretched element grow two cells past the asked limit
  // (its box ends at start + limit + 1), so the limit asked is two less.
  constexpr int ftxuiCapOverrun = 2;
  return hbox({text("  "), std::move(element) | size(WIDTH, LESS_THAN, contentMaxWidth - ftxuiCapOverrun) | xflex});
}

std::vector<std::string> splitGlyphs(const std::string& text) {
  std::vector<std::string> glyphs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A lead byte whose sequence would run past the end is taken alone. The bytes after it are
    // below 0xC0, so each also becomes a piece of its own.
    if (pos + length > text.size()) length = 1;
    glyphs.push_back(text.substr(pos, length));
    pos += length;
  }
  return glyphs;
}

}  // namespace ui

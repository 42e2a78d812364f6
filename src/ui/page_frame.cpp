#include "ui/page_frame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "ui/view_elements.h"

namespace ui {

using namespace ftxui;

namespace {

constexpr int letterRows = 6;

// The letters of the product name in wide strokes, '#' a full block.
constexpr const char* nameLetters[][letterRows] = {
    {"#####.", "##..##", "##..##", "##..##", "##..##", "#####."},  // d
    {"#####.", "##..##", "##..##", "#####.", "##.##.", "##..##"},  // r
    {".####.", "##..##", "##..##", "######", "##..##", "##..##"},  // a
    {"##..##", "##..##", "##..##", "##..##", ".####.", "..##.."},  // v
    {"##", "##", "##", "##", "##", "##"},                          // i
    {"##..##", "##.##.", "####..", "####..", "##.##.", "##..##"},  // k
};

struct SmallGlyph {
  char key;
  const char* rows[letterRows];
};

// The domain suffix in narrow letters, so that a suffix of a few letters
// stays narrower than the name.
constexpr SmallGlyph smallFont[] = {
    {'A', {".#.", "#.#", "#.#", "###", "#.#", "#.#"}},
    {'B', {"##.", "#.#", "##.", "#.#", "#.#", "##."}},
    {'C', {".##", "#..", "#..", "#..", "#..", ".##"}},
    {'D', {"##.", "#.#", "#.#", "#.#", "#.#", "##."}},
    {'E', {"###", "#..", "##.", "#..", "#..", "###"}},
    {'F', {"###", "#..", "##.", "#..", "#..", "#.."}},
    {'G', {".##", "#..", "#..", "#.#", "#.#", ".##"}},
    {'H', {"#.#", "#.#", "###", "#.#", "#.#", "#.#"}},
    {'I', {"###", ".#.", ".#.", ".#.", ".#.", "###"}},
    {'J', {"..#", "..#", "..#", "..#", "#.#", ".#."}},
    {'K', {"#.#", "#.#", "##.", "##.", "#.#", "#.#"}},
    {'L', {"#..", "#..", "#..", "#..", "#..", "###"}},
    {'M', {"#...#", "##.##", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#..#", "##.#", "#.##", "#..#", "#..#", "#..#"}},
    {'O', {".#.", "#.#", "#.#", "#.#", "#.#", ".#."}},
    {'P', {"##.", "#.#", "#.#", "##.", "#..", "#.."}},
    {'Q', {".#.", "#.#", "#.#", "#.#", "##.", ".##"}},
    {'R', {"##.", "#.#", "#.#", "##.", "#.#", "#.#"}},
    {'S', {".##", "#..", ".#.", "..#", "..#", "##."}},
    {'T', {"###", ".#.", ".#.", ".#.", ".#.", ".#."}},
    {'U', {"#.#", "#.#", "#.#", "#.#", "#.#", "###"}},
    {'V', {"#.#", "#.#", "#.#", "#.#", "#.#", ".#."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "##.##", "#...#"}},
    {'X', {"#.#", "#.#", ".#.", ".#.", "#.#", "#.#"}},
    {'Y', {"#.#", "#.#", ".#.", ".#.", ".#.", ".#."}},
    {'Z', {"###", "..#", ".#.", ".#.", "#..", "###"}},
    {'0', {"###", "#.#", "#.#", "#.#", "#.#", "###"}},
    {'1', {".#.", "##.", ".#.", ".#.", ".#.", "###"}},
    {'2', {"##.", "..#", "..#", ".#.", "#..", "###"}},
    {'3', {"##.", "..#", ".#.", "..#", "..#", "##."}},
    {'4', {"#.#", "#.#", "###", "..#", "..#", "..#"}},
    {'5', {"###", "#..", "##.", "..#", "..#", "##."}},
    {'6', {".##", "#..", "##.", "#.#", "#.#", ".#."}},
    {'7', {"###", "..#", "..#", ".#.", ".#.", ".#."}},
    {'8', {".#.", "#.#", ".#.", "#.#", "#.#", ".#."}},
    {'9', {".#.", "#.#", "#.#", ".##", "..#", "##."}},
    {'-', {"...", "...", "###", "...", "...", "..."}},
    {'.', {".", ".", ".", ".", ".", "#"}},
};
constexpr SmallGlyph unknownGlyph = {'?', {"...", "...", "...", "...", "...", "..."}};

const SmallGlyph& glyphFor(char c) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const SmallGlyph& g : smallFont) {
    if (g.key == upper) return g;
  }
  return unknownGlyph;
}

// '#' becomes the given block, anything else a blank.
std::string paint(const std::string& pattern, const char* block) {
  std::string out;
  for (char c : pattern) {
    if (c == '#') {
      out += block;
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string spaced(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += ' ';
    out += c;
  }
  return out;
}

Color logoRowColor(const Caps& caps, int row) {
  if (!caps.color) return Color();
  if (caps.trueColor) {
    const double t = logoLineCount > 1 ? static_cast<double>(row) / (logoLineCount - 1) : 0.0;
    return Color(static_cast<std::uint8_t>(std::lround(232 - 78 * t)), static_cast<std::uint8_t>(std::lround(230 - 74 * t)),
                 static_cast<std::uint8_t>(std::lround(225 - 62 * t)));
  }
  return row < logoLineCount / 2 ? Color(Color::GrayLight) : Color(Color::GrayDark);
}

std::string joinGlyphs(const std::vector<std::string>& glyphs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += glyphs[i];
  return out;
}

Element logoHeader(const Caps& caps, const Theme& theme, const std::string& suffix, int logoRows) {
  const std::vector<std::string> lines = logoLines(suffix);
  const int split = caps.color ? logoSplitColumn(lines[0]) : -1;
  const int shown = std::min(logoLineCount, logoRows);
  Elements rows;
  for (int i = 0; i < shown; ++i) {
    const Color rowColor = logoRowColor(caps, i);
    const std::vector<std::string> glyphs = splitGlyphs(lines[static_cast<std::size_t>(i)]);
    if (split >= 0 && static_cast<std::size_t>(split) < glyphs.size()) {
      const auto s = static_cast<std::size_t>(split);
      rows.push_back(hbox({text(joinGlyphs(glyphs, 0, s)) | color(rowColor),
                           text(joinGlyphs(glyphs, s, glyphs.size())) | color(theme.error) | bold}));
    } else {
      rows.push_back(text(lines[static_cast<std::size_t>(i)]) | color(rowColor));
    }
  }
  return vbox(std::move(rows));
}

Element spacedTitle(const Theme& theme, const std::string& suffix) {
  const std::string name = spaced(productName).substr(1);  // no space before the first letter
  return vbox({
      separator() | color(theme.muted),
      hbox({text(name) | color(theme.text) | bold, text(spaced(suffix)) | color(theme.error) | bold}),
      separator() | color(theme.muted),
  });
}

Element compactTitle(const Theme& theme, const std::string& suffix) {
  return hbox({text(productName) | color(theme.text) | bold, text(suffix) | color(theme.error) | bold});
}

}  // namespace

std::string domainSuffix(const std::string& domain) {
  const std::size_t dot = domain.find('.');
  return dot == std::string::npos ? std::string() : domain.substr(dot);
}

std::vector<std::string> logoLines(const std::string& suffix) {
  std::vector<std::string> patterns(letterRows);
  for (int r = 0; r < letterRows; ++r) {
    std::string row;
    bool first = true;
    for (const auto& letter : nameLetters) {
      if (!first) row += '.';
      row += letter[r];
      first = false;
    }
    row += "....";
    first = true;
    for (char c : suffix) {
      if (!first) row += '.';
      row += glyphFor(c).rows[r];
      first = false;
    }
    patterns[static_cast<std::size_t>(r)] = row;
  }
  std::vector<std::string> lines;
  for (const std::string& p : patterns) lines.push_back(paint(p, "█"));
  // Under the letters, their mirror image fades from medium to light shade.
  lines.push_back(paint(patterns[5], "▒"));
  lines.push_back(paint(patterns[4], "▒"));
  lines.push_back(paint(patterns[3], "░"));
  lines.push_back(paint(patterns[2], "░"));
  return lines;
}

int logoSplitColumn(const std::string& firstLine) {
  const std::vector<std::string> glyphs = splitGlyphs(firstLine);
  const int half = static_cast<int>(glyphs.size()) / 2;
  int split = -1;
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < static_cast<int>(glyphs.size()); ++i) {
    if (glyphs[static_cast<std::size_t>(i)] == " ") {
      if (runLength == 0) runStart = i;
      ++runLength;
      continue;
    }
    if (runLength >= 4 && runStart > half) split = i;
    runLength = 0;
  }
  return split;
}

Element pageFrame(const Caps& caps, const Theme& theme, const Text& text, const Links& links, int width, int height,
                  int logoRows, Element content) {
  const std::string suffix = domainSuffix(links.domain);
  Element header;
  if (width > 79 && height > 21) {
    header = logoHeader(caps, theme, suffix, logoRows);
  } else if (width > 39) {
    header = spacedTitle(theme, suffix);
  } else {
    header = compactTitle(theme, suffix);
  }

  Element termsLink = ftxui::text(links.termsUrl) | color(theme.accent);
  if (caps.unicode) termsLink = termsLink | hyperlink(links.termsUrl);

  Element page = vbox({
                     indent(std::move(header)),
                     separatorEmpty(),
                     indent(separator() | color(theme.muted)),
                     separatorEmpty(),
                     indent(paragraphAlignLeft(text.acceptTerms) | color(theme.secondary)),
                     indent(std::move(termsLink)),
                     separatorEmpty(),
                     indent(std::move(content)),
                     filler(),
                 }) |
                 flex;
  if (caps.color) page = page | bgcolor(theme.background);
  return page;
}

}  // namespace ui

/*
 * Lays out the page around each screen's content: a header chosen by the room there is, the terms
 * sentence with its link, then the content. chooseHeader tries the logo, the spaced title and the
 * compact title in that order, and takes the first that fits the width and still leaves the
 * content's rows. contentRowsLeft tells callers what that choice leaves. The logo is built from
 * character patterns, with '#' painted as blocks and fading mirror rows under the letters. When
 * colour is on, the suffix part is coloured apart from the name.
 */
#include "ui/page_frame.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "ui/text_layout.h"
#include "ui/view_elements.h"

namespace ui {

using namespace ftxui;

namespace {

// Every glyph in both fonts has this many rows, and logoPattern indexes them all by the same row
// number.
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

// The pattern rows of one glyph may differ in width from other glyphs, but within a glyph they are
// all equally wide.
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

// Lookup ignores case by upper-casing first, so 'x' finds 'X'. A character with no entry gets the
// three-column blank glyph, so every row keeps the same width.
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

// A blank goes before every character: "ab" becomes " a b".
std::string spaced(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += ' ';
    out += c;
  }
  return out;
}

// One row of the logo's letters as a pattern: the name, a gap of four, then
// the suffix, one blank between letters. One character per column.
std::string logoPattern(const std::string& suffix, int r) {
  // For example, the suffix ".A" adds four blanks, the one-column '.', one blank and the
  // three-column 'A' after the name's letters.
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
  return row;
}

// With true colour this is a gradient from (232, 230, 225) on row 0 to (154, 156, 163) on the last
// row. Otherwise the top half is light gray and the rest dark gray. Without colour it is the
// terminal's default.
Color logoRowColor(const Caps& caps, int row) {
  if (!caps.color) return Color();
  if (caps.trueColor) {
    // This guards the division when the logo has only one line.
    const double t = logoLineCount > 1 ? static_cast<double>(row) / (logoLineCount - 1) : 0.0;
    return Color(static_cast<std::uint8_t>(std::lround(232 - 78 * t)), static_cast<std::uint8_t>(std::lround(230 - 74 * t)),
                 static_cast<std::uint8_t>(std::lround(225 - 62 * t)));
  }
  return row < logoLineCount / 2 ? Color(Color::GrayLight) : Color(Color::GrayDark);
}

// Joins glyphs [from, to) back into one string.
std::string joinGlyphs(const std::vector<std::string>& glyphs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += glyphs[i];
  return out;
}

// Only the first logoRows lines are drawn, so the logo is revealed row by row. With a split
// column, the glyphs before it take the row colour and the rest take theme.error in bold. A row no
// wider than the split is drawn whole in the row colour.
Element logoHeader(const Caps& caps, const Theme& theme, const std::string& suffix, int logoRows) {
  const std::vector<std::string> lines = logoLines(suffix);
  // Without colour the split is -1, so every row is a single text.
  const int split = caps.color ? logoSplitColumn(lines) : -1;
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

// For example, "ab" gives "a b".
std::string spacedName() { return spaced(productName).substr(1); }  // no blank before the first letter

// The logo's width counts pattern characters, one per column; the titles are measured with
// textWidth.
int headerWidth(Header header, const std::string& suffix) {
  switch (header) {
    case Header::logo:
      return static_cast<int>(logoPattern(suffix, 0).size());  // every row is as wide
    case Header::spacedTitle:
      return textWidth(spacedName() + spaced(suffix));
    case Header::compactTitle:
      return textWidth(std::string(productName) + suffix);
    case Header::none:
      break;
  }
  return 0;
}

// The spaced title is a rule, the title line and a rule.
int headerRows(Header header) {
  switch (header) {
    case Header::logo:
      return logoLineCount;
    case Header::spacedTitle:
      return 3;
    case Header::compactTitle:
      return 1;
    case Header::none:
      break;
  }
  return 0;
}

// The logo needs a console of at least 80 columns and the spaced title one of
// 40; each also has to fit the column whole, or it would be cut at its edge.
bool headerFits(Header header, const std::string& suffix, int width) {
  // The compact title has no minimum console width, so only the column check can reject it.
  const int minimumWidth = header == Header::logo ? 80 : header == Header::spacedTitle ? 40 : 0;
  return width >= minimumWidth && headerWidth(header, suffix) <= columnWidth(width);
}

// The header, then a blank, the rule and a blank; nothing without a header.
int headerBlockRows(Header header) { return header == Header::none ? 0 : headerRows(header) + 3; }

// The terms sentence and the link, each wrapped within the column, and a blank.
int termsBlockRows(const Text& text, const Links& links, int width) {
  // The link is wrapped as one word, the same way termsLink lays it out.
  const int column = columnWidth(width);
  const int terms = static_cast<int>(wrapWords(wordsOf(text.acceptTerms), column).size());
  const int link = static_cast<int>(wrapWords({wordOf(links.termsUrl)}, column).size());
  return terms + link + 1;
}

Element termsLink(const Caps& caps, const Theme& theme, const Links& links, int column) {
  Decorator style = color(theme.accent);
  // The link is made clickable only when caps.unicode is set.
  if (caps.unicode) style = style | hyperlink(links.termsUrl);
  return vbox(lineElements(wrapWords({wordOf(links.termsUrl, style)}, column)));
}

Element spacedTitle(const Theme& theme, const std::string& suffix) {
  const std::string name = spacedName();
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

// For example, "a.b.c" gives ".b.c"; a domain with no dot gives an empty suffix.
std::string domainSuffix(const std::string& domain) {
  const std::size_t dot = domain.find('.');
  return dot == std::string::npos ? std::string() : domain.substr(dot);
}

// This gives six letter rows, then four mirror rows taken from patterns 5, 4, 3 and 2, so the
// mirror begins with the bottom row of the letters.
std::vector<std::string> logoLines(const std::string& suffix) {
  std::vector<std::string> patterns(letterRows);
  for (int r = 0; r < letterRows; ++r) patterns[static_cast<std::size_t>(r)] = logoPattern(suffix, r);
  std::vector<std::string> lines;
  for (const std::string& p : patterns) lines.push_back(paint(p, "█"));
  // Under the letters, their mirror image fades from medium to light shade.
  lines.push_back(paint(patterns[5], "▒"));
  lines.push_back(paint(patterns[4], "▒"));
  lines.push_back(paint(patterns[3], "░"));
  lines.push_back(paint(patterns[2], "░"));
  return lines;
}

// Marks every column that has ink in any line, then looks for blank runs of four or more that
// start past the middle. It returns the first inked column after the last such run, or -1 when
// there is none. For example, with 46 columns inked except 37 to 40, half is 23, the run starts at
// 37 and the split is 41.
int logoSplitColumn(const std::vector<std::string>& lines) {
  std::vector<bool> ink;
  for (const std::string& line : lines) {
    const std::vector<std::string> glyphs = splitGlyphs(line);
    if (ink.size() < glyphs.size()) ink.resize(glyphs.size(), false);
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (glyphs[i] != " ") ink[i] = true;
    }
  }
  const int half = static_cast<int>(ink.size()) / 2;
  int split = -1;
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < static_cast<int>(ink.size()); ++i) {
    if (!ink[static_cast<std::size_t>(i)]) {
      if (runLength == 0) runStart = i;
      ++runLength;
      continue;
    }
    // A later run that qualifies replaces an earlier one, and runs that start at or before the
    // middle are ignored.
    if (runLength >= 4 && runStart > half) split = i;
    runLength = 0;
  }
  return split;
}

// Two columns fewer than the terminal, never below 1 or above contentMaxWidth. A terminal 1 column
// wide still gets 1.
int columnWidth(int width) { return std::clamp(width - 2, 1, contentMaxWidth); }

int rowsAbove(Header header, const Text& text, const Links& links, int width) {
  return headerBlockRows(header) + termsBlockRows(text, links, width);
}

Header chooseHeader(const Text& text, const Links& links, int width, int height, int contentRows) {
  const std::string suffix = domainSuffix(links.domain);
  // The terms take the same rows under every header: wrapped once.
  const int termsRows = termsBlockRows(text, links, width);
  for (Header header : {Header::logo, Header::spacedTitle, Header::compactTitle}) {
    // The content's rows are weighed against the whole height. When no header leaves them room,
    // the page goes without one even if the content still does not fit.
    if (headerFits(header, suffix, width) && headerBlockRows(header) + termsRows + contentRows <= height) {
      return header;
    }
  }
  return Header::none;
}

int contentRowsLeft(const Text& text, const Links& links, int width, int height, int wantedRows) {
  // This can be zero or negative when the terms alone exceed the height.
  return height - rowsAbove(chooseHeader(text, links, width, height, wantedRows), text, links, width);
}

Element pageFrame(const Caps& caps, const Theme& theme, const Text& text, const Links& links, int width, int height,
                  int logoRows, Element content) {
  const std::string suffix = domainSuffix(links.domain);
  const int column = columnWidth(width);
  const Header header = chooseHeader(text, links, width, height, rowsOf(content));

  Elements rows;
  if (header != Header::none) {
    Element top;
    if (header == Header::logo) {
      top = logoHeader(caps, theme, suffix, logoRows);
    } else if (header == Header::spacedTitle) {
      top = spacedTitle(theme, suffix);
    } else {
      top = compactTitle(theme, suffix);
    }
    rows.push_back(indent(std::move(top)));
    rows.push_back(separatorEmpty());
    rows.push_back(indent(separator() | color(theme.muted)));
    rows.push_back(separatorEmpty());
  }
  rows.push_back(indent(paragraph(text.acceptTerms, column, color(theme.secondary))));
  rows.push_back(indent(termsLink(caps, theme, links, column)));
  rows.push_back(separatorEmpty());
  rows.push_back(indent(std::move(content)));
  // filler takes the remaining height, so the background colour reaches the bottom of the screen.
  rows.push_back(filler());

  Element page = vbox(std::move(rows)) | flex;
  if (caps.color) page = page | bgcolor(theme.background);
  return page;
}

}  // namespace ui

/*
 * Tests the theme and the element builders by rendering each into a fixed-size screen with
 * screen_text::render and checking cell glyphs, colours and the dim and inverted flags. makeTheme
 * picks one of three palettes from the Caps flags, and the builders take that theme, some also the
 * Caps. Without colour they must stay readable, keeping dim for the bar's empty part and using
 * reverse video for key caps. Width arguments to the builders and to render together decide
 * wrapping, so several cases pick widths that force a given line break.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_text.h"
#include "ui/theme.h"
#include "ui/view_elements.h"

namespace {

using ftxui::Color;
using screen_text::render;

// Only the first flag differs between the true-colour and the 16-colour sets; the no-colour set
// clears all four.
const ui::Caps trueColorCaps{true, true, true, true};
const ui::Caps palette16Caps{false, true, true, true};
const ui::Caps noColorCaps{false, false, false, false};

// Counts the cells in row y, across the full screen width, whose glyph equals the given string.
int countGlyph(const screen_text::Rendered& r, int y, const std::string& glyph) {
  int n = 0;
  for (int x = 0; x < r.screen.dimx(); ++x) n += r.at(x, y).character == glyph ? 1 : 0;
  return n;
}

TEST(Theme, ThreeVariantsFollowTheCapabilities) {
  const ui::Theme plain = ui::makeTheme(noColorCaps);
  for (const Color& c : {plain.background, plain.surface, plain.border, plain.muted, plain.text, plain.secondary,
                         plain.error, plain.accent}) {
    // A default Color emits no colour code, so the plain theme leaves every role to the terminal.
    EXPECT_EQ(c, Color());
  }

  const ui::Theme sixteen = ui::makeTheme(palette16Caps);
  EXPECT_EQ(sixteen.background, Color(Color::Black));
  EXPECT_EQ(sixteen.surface, Color(Color::GrayDark));
  EXPECT_EQ(sixteen.border, Color(Color::GrayDark));
  EXPECT_EQ(sixteen.muted, Color(Color::GrayLight));
  EXPECT_EQ(sixteen.text, Color(Color::GrayLight));
  EXPECT_EQ(sixteen.secondary, Color(Color::GrayDark));
  EXPECT_EQ(sixteen.error, Color(Color::RedLight));
  EXPECT_EQ(sixteen.accent, Color(Color::BlueLight));

  // 24-bit colours stay 24-bit whatever TERM says: the capability decides.
  const ui::Theme full = ui::makeTheme(trueColorCaps);
  // Print(false) yields the SGR foreground parameters 38;2;r;g;b, so each line pins an exact RGB
  // value.
  EXPECT_EQ(full.background.Print(false), "38;2;10;10;11");
  EXPECT_EQ(full.surface.Print(false), "38;2;26;27;31");
  EXPECT_EQ(full.border.Print(false), "38;2;38;40;45");
  EXPECT_EQ(full.muted.Print(false), "38;2;102;106;115");
  EXPECT_EQ(full.text.Print(false), "38;2;232;230;225");
  EXPECT_EQ(full.secondary.Print(false), "38;2;154;156;163");
  EXPECT_EQ(full.error.Print(false), "38;2;240;72;74");
  EXPECT_EQ(full.accent.Print(false), "38;2;111;180;232");
}

TEST(ProgressBar, AlwaysFortyCellsRoundedAndClamped) {
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  struct Case {
    double fraction;
    int filled;
  };
  // The filled count is the fraction clamped to 0..1, times 40, rounded: 0.0125 gives 0.5, so 1
  // cell; 0.0124 gives 0.496, so 0; 0.9876 gives 39.504, so 40.
  const Case cases[] = {{0.0, 0}, {1.0, 40}, {0.5, 20}, {-0.2, 0}, {1.7, 40}, {0.0125, 1}, {0.0124, 0}, {0.9876, 40}};
  for (const Case& c : cases) {
    // The screen is 60 wide, so the blank cell 40 checked below shows the bar stays 40 cells and
    // does not stretch.
    const auto r = render(ui::progressBar(theme, c.fraction), 60, 1);
    EXPECT_EQ(countGlyph(r, 0, "█"), c.filled) << c.fraction;
    EXPECT_EQ(countGlyph(r, 0, "░"), 40 - c.filled) << c.fraction;
    if (c.filled > 0) {
      EXPECT_EQ(r.at(0, 0).character, "█");
      EXPECT_EQ(r.at(0, 0).foreground_color, theme.text);
      EXPECT_FALSE(r.at(0, 0).dim);
    }
    if (c.filled < 40) {
      // Cell c.filled is the first empty cell, which takes the secondary colour and dim.
      EXPECT_EQ(r.at(c.filled, 0).foreground_color, theme.secondary);
      EXPECT_TRUE(r.at(c.filled, 0).dim);
    }
    EXPECT_EQ(r.at(40, 0).character, " ");
  }
  // The empty part is dim in every variant, also without colours.
  const auto plain = render(ui::progressBar(ui::makeTheme(noColorCaps), 0.25), 40, 1);
  // 0.25 fills 10 cells, so cell 39 is in the empty part.
  EXPECT_TRUE(plain.at(39, 0).dim);
  EXPECT_EQ(plain.at(39, 0).foreground_color, Color());
}

TEST(DotRow, SeparatesItemsAndWrapsWithTheDotAtTheEndOfALine) {
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  auto items = [] {
    ftxui::Elements e;
    for (const char* word : {"alpha", "beta", "gamma"}) e.push_back(ftxui::text(word));
    return e;
  };
  // dotRow wraps by its own width argument, passed here as the same 40 as the screen.
  const auto wide = render(ui::dotRow(trueColorCaps, theme, items(), 40), 40, 2);
  EXPECT_EQ(wide.row(0), "alpha  ·  beta  ·  gamma");
  const auto dot = wide.find("·");
  EXPECT_EQ(wide.at(dot).foreground_color, theme.muted);
  EXPECT_TRUE(wide.at(dot).dim);

  // 12 cells: no two of "alpha  ·  ", "beta  ·  " and "gamma" share a line.
  const auto narrow = render(ui::dotRow(trueColorCaps, theme, items(), 12), 12, 3);
  EXPECT_EQ(narrow.row(0), "alpha  ·");
  EXPECT_EQ(narrow.row(1), "beta  ·");
  EXPECT_EQ(narrow.row(2), "gamma");

  ftxui::Elements one;
  one.push_back(ftxui::text("only"));
  // One item gets no separator, and an empty list renders an empty row.
  EXPECT_EQ(render(ui::dotRow(trueColorCaps, theme, std::move(one), 20), 20, 1).row(0), "only");
  EXPECT_EQ(render(ui::dotRow(trueColorCaps, theme, {}, 20), 20, 1).row(0), "");

  const auto plain = render(ui::dotRow(noColorCaps, ui::makeTheme(noColorCaps), items(), 40), 40, 1);
  const auto plainDot = plain.find("·");
  ASSERT_TRUE(plainDot.found());
  // Without colour the dot loses dim, unlike the empty part of the progress bar.
  EXPECT_FALSE(plain.at(plainDot).dim);
  EXPECT_EQ(plain.at(plainDot).foreground_color, Color());
}

TEST(KeyHint, ColouredCapOrReverseVideo) {
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  const auto coloured = render(ui::keyHint(trueColorCaps, theme, "enter", "continue"), 30, 1);
  // The key cap is the key padded by one blank on each side, 7 cells for enter, then a gap before
  // the label.
  EXPECT_EQ(coloured.row(0), " enter   continue");
  EXPECT_EQ(coloured.at(1, 0).foreground_color, theme.text);
  EXPECT_EQ(coloured.at(1, 0).background_color, theme.surface);
  EXPECT_FALSE(coloured.at(1, 0).inverted);
  EXPECT_EQ(coloured.at(coloured.find("continue")).foreground_color, theme.secondary);

  const auto plain = render(ui::keyHint(noColorCaps, ui::makeTheme(noColorCaps), "enter", "continue"), 30, 1);
  // x 0 to 6 covers the padded cap, blanks included, which reverse video marks instead of colour.
  for (int x = 0; x < 7; ++x) {
    EXPECT_TRUE(plain.at(x, 0).inverted) << x;
    EXPECT_EQ(plain.at(x, 0).foreground_color, Color());
    EXPECT_EQ(plain.at(x, 0).background_color, Color());
  }
  const auto plainLabel = plain.find("continue");
  ASSERT_TRUE(plainLabel.found());
  EXPECT_FALSE(plain.at(plainLabel).inverted);
}

TEST(HeadingAndBullet, ColoursAndLayout) {
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  const auto h = render(ui::heading(theme, "what this reads"), 30, 2);
  EXPECT_EQ(h.row(0), "what this reads");
  EXPECT_EQ(h.at(0, 0).foreground_color, theme.secondary);
  // The rule under the heading spans the full 30-cell width, from cell 0 to 29.
  EXPECT_EQ(h.at(0, 1).character, "─");
  EXPECT_EQ(h.at(29, 1).character, "─");
  EXPECT_EQ(h.at(0, 1).foreground_color, theme.border);

  // At width 14, three would push the first line to 17 cells, so it wraps; continuation lines get
  // 4 blanks to line up under the text after the bullet.
  const auto b = render(ftxui::vbox(ui::bulletLines(theme, "•", "one two three four", 14)), 14, 3);
  EXPECT_EQ(b.row(0), "  • one two");
  EXPECT_EQ(b.row(1), "    three four");
  EXPECT_EQ(b.at(2, 0).foreground_color, theme.accent);
  EXPECT_EQ(b.at(4, 0).foreground_color, theme.text);
}

TEST(Indent, TwoBlanksAndAtMostSeventyTwoColumns) {
  std::string words;
  // 40 words take 200 cells, at least three lines of a 72-cell column.
  for (int i = 0; i < 40; ++i) words += "word ";
  const auto r = render(ui::indent(ftxui::paragraphAlignLeft(words)), 120, 6);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(r.rows[static_cast<std::size_t>(y)].substr(0, 3), "  w") << y;
    EXPECT_LE(r.row(y).size(), 74u) << r.all();
  }
  // A row of 70 or more shows the paragraph wraps at the column's full width and not narrower.
  EXPECT_GE(r.row(0).size(), 70u) << "a paragraph uses the whole column";
  // A rule stretches over the column, not beyond it.
  const auto rule = render(ui::indent(ftxui::separator()), 100, 1);
  EXPECT_EQ(rule.at(1, 0).character, " ");
  // The column starts after 2 blanks and ends at cell 73, so 2 + 72 cells.
  EXPECT_EQ(rule.at(2, 0).character, "─");
  EXPECT_EQ(rule.at(73, 0).character, "─");
  EXPECT_EQ(rule.at(74, 0).character, " ");
  // On a narrow terminal the column shrinks with it.
  EXPECT_EQ(render(ui::indent(ftxui::separator()), 30, 1).at(29, 0).character, "─");
}

TEST(SplitGlyphs, CutsByLeadByteOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ui::splitGlyphs(""), V{});
  EXPECT_EQ(ui::splitGlyphs("a\xc3\xa9"), (V{"a", "\xc3\xa9"}));
  // A lead byte whose sequence would run past the end stands alone, and the leftover byte 0x82
  // then stands alone too.
  EXPECT_EQ(ui::splitGlyphs("x\xe2\x82"), (V{"x", "\xe2", "\x82"}));
  // A four-byte lead takes four bytes as one glyph, so glyphs can differ in length.
  EXPECT_EQ(ui::splitGlyphs("█ ▒\xf0\x9f\x98\x80"), (V{"█", " ", "▒", "\xf0\x9f\x98\x80"}));
  // A stray continuation byte stands alone; continuation bytes are not checked.
  EXPECT_EQ(ui::splitGlyphs("\x80\xc3z"), (V{"\x80", "\xc3z"}));
}

}  // namespace

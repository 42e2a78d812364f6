#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "screen_text.h"
#include "ui/page_frame.h"
#include "ui/text_tables.h"
#include "ui/theme.h"
#include "ui/view_elements.h"

namespace {

using ftxui::Color;
using screen_text::render;

const ui::Caps trueColorCaps{true, true, true, true};
const ui::Caps palette16Caps{false, true, true, true};
const ui::Caps noColorCaps{false, false, true, false};
const ui::Links links{"https://dravik.example/terms", "https://dravik.example", "dravik.example"};

screen_text::Rendered drawPage(const ui::Caps& caps, int width, int height, int logoRows = ui::logoLineCount,
                               ftxui::Element content = ftxui::text("CONTENT")) {
  return render(ui::pageFrame(caps, ui::makeTheme(caps), englishText, links, width, height, logoRows,
                              std::move(content)),
                width, height);
}

TEST(Logo, TenLinesOfBlocksThenShades) {
  for (const std::string suffix : {".example", ".gg", ""}) {
    const std::vector<std::string> lines = ui::logoLines(suffix);
    ASSERT_EQ(lines.size(), 10u);
    const std::size_t width = ui::splitGlyphs(lines[0]).size();
    EXPECT_LE(width, 80u) << suffix;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto glyphs = ui::splitGlyphs(lines[i]);
      EXPECT_EQ(glyphs.size(), width) << suffix << " line " << i;
      const std::set<std::string> allowed =
          i < 6 ? std::set<std::string>{" ", "▀", "▄", "█", "▓"} : std::set<std::string>{" ", "░", "▒"};
      for (const auto& g : glyphs) EXPECT_TRUE(allowed.count(g)) << suffix << " line " << i << ": " << g;
    }
  }
  // The built-in suffix fits the content column whole.
  EXPECT_LE(ui::splitGlyphs(ui::logoLines(".example")[0]).size(), 72u);
}

TEST(Logo, TheConfiguredDomainKeepsItsRedSuffixAndEightyColumns) {
  // The domain is a build setting. A suffix drawn wider than the name moves
  // the middle of the line past the gap: the colour split is then lost, or
  // lands on a gap inside the suffix.
  // The first column with ink in any line after the 37 columns of the name.
  auto splitsAtTheSuffix = [](const std::string& suffix) {
    const std::vector<std::string> lines = ui::logoLines(suffix);
    std::vector<std::vector<std::string>> glyphs;
    for (const std::string& line : lines) glyphs.push_back(ui::splitGlyphs(line));
    const std::size_t width = glyphs[0].size();
    std::size_t firstSuffixGlyph = 37;
    auto hasInk = [&](std::size_t column) {
      for (const auto& line : glyphs) {
        if (column < line.size() && line[column] != " ") return true;
      }
      return false;
    };
    while (firstSuffixGlyph < width && !hasInk(firstSuffixGlyph)) ++firstSuffixGlyph;
    return firstSuffixGlyph < width && width <= 80 &&
           ui::logoSplitColumn(lines) == static_cast<int>(firstSuffixGlyph);
  };
  const std::string configured = ui::domainSuffix(build_config::officialDomain);
  if (!configured.empty()) {
    EXPECT_TRUE(splitsAtTheSuffix(configured)) << configured;
  }
  EXPECT_TRUE(splitsAtTheSuffix(".example"));
  EXPECT_TRUE(splitsAtTheSuffix(".gg"));
  EXPECT_FALSE(splitsAtTheSuffix(".example.com")) << "what the check guards against";
}

TEST(Logo, SplitColumnFindsTheSuffixRightOfTheMiddle) {
  // The name is 37 columns wide; four blanks, then the suffix with one blank
  // between its letters.
  EXPECT_EQ(ui::logoSplitColumn(ui::logoLines(".example")), 41) << "the dot, found in its bottom row";
  EXPECT_EQ(ui::logoSplitColumn(ui::logoLines(".gg")), 41);
  EXPECT_EQ(ui::logoSplitColumn(ui::logoLines("")), -1);
  // Runs shorter than four, runs starting at or left of the middle, and a run
  // reaching the end set nothing; the last qualifying run wins.
  auto oneLine = [](const std::string& line) { return ui::logoSplitColumn(std::vector<std::string>{line}); };
  EXPECT_EQ(oneLine("ab    cd"), -1);
  EXPECT_EQ(oneLine("abcdefgh   ij"), -1);
  EXPECT_EQ(oneLine("abcdefghij    k"), 14);
  EXPECT_EQ(oneLine("abcdefghijkl    m    n"), 21);
  EXPECT_EQ(oneLine("abcdefghij    "), -1);
  EXPECT_EQ(oneLine("█████████    █"), 13);
}

TEST(PageFrame, HeaderFollowsTheTerminalSize) {
  struct Case {
    int width, height;
    const char* expect;
  };
  // The height needed follows from the content (here one row): the logo
  // with everything above the content takes 16 rows, the spaced title 9.
  const Case cases[] = {
      {80, 22, "logo"}, {80, 17, "logo"},     {80, 16, "spaced"},
      {79, 40, "spaced"}, {40, 30, "spaced"}, {39, 30, "compact"},
  };
  for (const Case& c : cases) {
    const auto r = drawPage(trueColorCaps, c.width, c.height);
    const std::string kind = r.contains("█") ? "logo" : r.contains("d r a v i k") ? "spaced" : "compact";
    EXPECT_EQ(kind, c.expect) << c.width << "x" << c.height << "\n" << r.all();
  }
  const auto compact = drawPage(trueColorCaps, 39, 30);
  EXPECT_EQ(compact.row(0), "  dravik.example");
  EXPECT_TRUE(compact.at(2, 0).bold);
  const auto spaced = drawPage(trueColorCaps, 60, 30);
  EXPECT_EQ(spaced.at(2, 0).character, "─");
  EXPECT_EQ(spaced.row(1), "  d r a v i k . e x a m p l e");
  EXPECT_EQ(spaced.at(2, 2).character, "─");
}

TEST(PageFrame, PageLayoutBelowTheHeader) {
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  const auto r = drawPage(trueColorCaps, 60, 30);
  // Header (3 rows), blank, rule, blank, terms sentence, link, blank, content.
  EXPECT_EQ(r.row(3), "");
  EXPECT_EQ(r.at(2, 4).character, "─");
  EXPECT_EQ(r.at(2, 4).foreground_color, theme.muted);
  EXPECT_EQ(r.row(6), "  By running this software you accept the terms and");
  EXPECT_EQ(r.row(7), "  conditions.");
  EXPECT_EQ(r.at(2, 6).foreground_color, theme.secondary);
  EXPECT_EQ(r.row(8), "  https://dravik.example/terms");
  EXPECT_EQ(r.at(2, 8).foreground_color, theme.accent);
  EXPECT_EQ(r.screen.Hyperlink(r.at(2, 8).hyperlink), "https://dravik.example/terms");
  EXPECT_EQ(r.row(10), "  CONTENT");
  // The background fills the whole page, down to the last row.
  EXPECT_EQ(r.at(59, 29).background_color, theme.background);
  EXPECT_EQ(r.at(0, 0).background_color, theme.background);
}

TEST(PageFrame, LogoRowsFadeAndTheSuffixIsRedAndBold) {
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  const auto r = drawPage(trueColorCaps, 100, 40);
  ASSERT_EQ(r.at(2, 0).character, "█");
  EXPECT_EQ(r.at(2, 0).foreground_color.Print(false), "38;2;232;230;225");
  EXPECT_EQ(r.at(2, 4).foreground_color.Print(false), "38;2;197;197;197");
  EXPECT_EQ(r.at(2, 9).foreground_color.Print(false), "38;2;154;156;163");
  EXPECT_FALSE(r.at(2, 0).bold);
  const int suffixColumn = 2 + 43;
  EXPECT_EQ(r.at(suffixColumn, 0).character, "█");
  EXPECT_EQ(r.at(suffixColumn, 0).foreground_color, theme.error);
  EXPECT_TRUE(r.at(suffixColumn, 0).bold);
  EXPECT_EQ(r.at(suffixColumn, 9).foreground_color, theme.error) << "the same split on every row";
  EXPECT_EQ(r.row(10), "") << "a blank line under the ten logo rows";
}

TEST(PageFrame, TheSuffixDotIsDrawnInTheSuffixColour) {
  // The dot has ink in its bottom row only: found over all lines, the split
  // starts at the dot, not at the first letter after it.
  EXPECT_EQ(ui::logoSplitColumn(ui::logoLines(".example")), 41);
  EXPECT_EQ(ui::logoSplitColumn(ui::logoLines(".gg")), 41);
  const ui::Theme theme = ui::makeTheme(trueColorCaps);
  const auto r = drawPage(trueColorCaps, 100, 40);
  const int dotColumn = 2 + 41;
  ASSERT_EQ(r.at(dotColumn, 5).character, "█") << r.all();
  EXPECT_EQ(r.at(dotColumn, 5).foreground_color, theme.error);
  EXPECT_TRUE(r.at(dotColumn, 5).bold);
  EXPECT_EQ(r.at(dotColumn, 6).foreground_color, theme.error) << "its shade too";
  EXPECT_NE(r.at(dotColumn - 5, 5).foreground_color, theme.error) << "the name keeps its own colour";
}

TEST(PageFrame, SixteenColourLogoIsLightThenDarkGreyWhateverIsRevealed) {
  for (int shown : {10, 7}) {
    const auto r = drawPage(palette16Caps, 100, 40, shown);
    for (int row = 0; row < shown; ++row) {
      const Color expected = row < 5 ? Color(Color::GrayLight) : Color(Color::GrayDark);
      EXPECT_EQ(r.at(2, row).foreground_color, expected) << "row " << row << " of " << shown;
    }
  }
}

TEST(PageFrame, RevealGrowsTheHeaderAndMovesThePageDown) {
  // The indent's two blanks keep one row even for an empty header.
  EXPECT_EQ(drawPage(trueColorCaps, 100, 40, 0).find("CONTENT").y, 7);
  EXPECT_EQ(drawPage(trueColorCaps, 100, 40, 1).find("CONTENT").y, 7);
  EXPECT_EQ(drawPage(trueColorCaps, 100, 40, 3).find("CONTENT").y, 9);
  EXPECT_EQ(drawPage(trueColorCaps, 100, 40, 25).find("CONTENT").y, 16);
}

TEST(PageFrame, WithoutColourPlainLogoNoBackgroundBoldTitles) {
  const auto r = drawPage(noColorCaps, 100, 40);
  ASSERT_EQ(r.at(2, 0).character, "█") << "the logo's first row is the one checked";
  for (int x = 0; x < 100; ++x) {
    EXPECT_FALSE(r.at(x, 0).bold) << x;
    EXPECT_EQ(r.at(x, 0).foreground_color, Color()) << x;
    EXPECT_EQ(r.at(x, 39).background_color, Color()) << x;
  }
  const auto spaced = drawPage(noColorCaps, 60, 30);
  EXPECT_TRUE(spaced.at(2, 1).bold);
  EXPECT_TRUE(spaced.at(spaced.find(". e x").x, 1).bold);
}

TEST(PageFrame, TermsLinkIsPlainTextWithoutUnicode) {
  const ui::Caps ascii{true, true, false, true};
  const auto r = drawPage(ascii, 60, 30);
  const auto link = r.find("https://dravik.example/terms");
  ASSERT_TRUE(link.found());
  EXPECT_EQ(r.at(link).hyperlink, 0);
}

TEST(PageFrame, ContentIsLimitedToSeventyTwoColumns) {
  const auto r = drawPage(trueColorCaps, 120, 40, 10, ftxui::text(std::string(100, 'x')));
  const auto content = r.find("xxxx");
  EXPECT_EQ(content.x, 2);
  EXPECT_EQ(r.row(content.y), "  " + std::string(72, 'x'));
}

TEST(PageFrame, DomainSuffixFromTheFirstDot) {
  EXPECT_EQ(ui::domainSuffix("dravik.example"), ".example");
  EXPECT_EQ(ui::domainSuffix("dravik.co.uk"), ".co.uk");
  EXPECT_EQ(ui::domainSuffix("localhost"), "");
}

}  // namespace

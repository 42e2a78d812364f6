/*
 * Renders the code-entry and final screens into fixed-size text grids and checks characters,
 * colours and attributes cell by cell. It covers several capability sets and both text tables.
 * Cells are addressed as (x, y), column first and then row. Each test builds its own state, so
 * every screen is checked as a function of capabilities, theme, text table, state and animation
 * frame alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "screen_text.h"
#include "ui/code_screens.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace {

using ftxui::Color;
using screen_text::render;

// stillCaps differs from fullCaps only in its last field. asciiCaps is the set the tests treat as
// a terminal without unicode glyphs, and noColorCaps the one without colours.
const ui::Caps fullCaps{true, true, true, true};
const ui::Caps stillCaps{true, true, true, false};  // colours, no animation
const ui::Caps asciiCaps{false, true, false, false};
const ui::Caps noColorCaps{false, false, true, false};
const ui::Links links{"https://dravik.example/terms", "https://dravik.example", "dravik.example"};

struct CodeScreen {
  // Each screen object starts from a fresh state, so a test sets only the fields it needs.
  ui::State state{links, false};
  screen_text::Rendered draw(const ui::Caps& caps, int frame = 0, bool blink = true) {
    // A box width of 60 matches the 60-column grid, and 12 rows leave room for the box, the status
    // line and the hint.
    return render(ui::codeEntryScreen(caps, ui::makeTheme(caps), englishText, state, frame, blink, 60), 60, 12);
  }
};

TEST(CodeEntryScreen, EmptyBoxShowsCursorAndDimPlaceholder) {
  CodeScreen s;
  const auto r = s.draw(stillCaps);
  const ui::Theme theme = ui::makeTheme(stillCaps);
  EXPECT_EQ(r.row(0), "session code");
  EXPECT_EQ(r.at(0, 0).foreground_color, theme.secondary);
  EXPECT_EQ(r.row(1), "");
  // The row is 60 columns: border, cursor cell, the 14-character placeholder, 43 spaces and
  // border, that is 1 + 1 + 14 + 43 + 1.
  EXPECT_EQ(r.row(3), "│ DRVK-XXXX-XXXX" + std::string(43, ' ') + "│");
  // The cursor sits in column 1, ahead of the placeholder, which therefore starts in column 2.
  const auto cursor = screen_text::Cell{1, 3};
  EXPECT_TRUE(r.at(cursor).inverted);
  const auto placeholder = r.find("DRVK-XXXX-XXXX");
  EXPECT_TRUE(r.at(placeholder).dim);
  EXPECT_EQ(r.at(placeholder).foreground_color, theme.secondary);
  EXPECT_EQ(r.row(6), "") << "no error, no claim: the status line is blank";
  EXPECT_EQ(r.row(8), "Paste or type the code staff gave you and press enter.");
  EXPECT_TRUE(r.at(0, 8).dim);
  // Rounded corners in the accent colour.
  EXPECT_EQ(r.at(0, 2).character, "╭");
  EXPECT_EQ(r.at(0, 4).character, "╰");
  EXPECT_EQ(r.at(0, 2).foreground_color, theme.accent);
}

TEST(CodeEntryScreen, TypedCodeIsGroupedAndFollowedByTheCursor) {
  CodeScreen s;
  s.state.typedCode = "AB12CD34EF56";
  auto r = s.draw(stillCaps);
  // Typed text starts in column 1, where the empty box had its cursor. Its 14 characters fill
  // columns 1 to 14, so the cursor moves to 15.
  EXPECT_EQ(r.find("AB12-CD34-EF56").x, 1);
  EXPECT_TRUE(r.at(15, 3).inverted) << "cursor behind the code";
  EXPECT_FALSE(r.at(1, 3).inverted);
  EXPECT_FALSE(r.contains("DRVK"));

  s.state.typedCode = "AB12C";
  r = s.draw(stillCaps);
  // Five characters format as "AB12-C" in columns 1 to 6, so the cursor is the blank in column 7.
  EXPECT_TRUE(r.contains("AB12-C "));
  EXPECT_TRUE(r.at(7, 3).inverted);
}

TEST(CodeEntryScreen, CursorBlinksOnlyWithAnimationAndWhenNoClaimRuns) {
  CodeScreen s;
  const screen_text::Cell cursor{1, 3};
  EXPECT_TRUE(s.draw(fullCaps, 0, true).at(cursor).inverted);
  // With animation the blink flag decides. Without animation, or while a claim runs, the cursor
  // shows even on the off phase.
  EXPECT_FALSE(s.draw(fullCaps, 0, false).at(cursor).inverted);
  EXPECT_TRUE(s.draw(stillCaps, 0, false).at(cursor).inverted) << "steady without animation";
  s.state.claimBusy = true;
  EXPECT_TRUE(s.draw(fullCaps, 0, false).at(cursor).inverted) << "steady during a claim";
}

TEST(CodeEntryScreen, CheckingLineWithSpinner) {
  CodeScreen s;
  s.state.typedCode = "DRVKTEST0001";
  s.state.claimBusy = true;
  const ui::Theme theme = ui::makeTheme(fullCaps);
  auto r = s.draw(fullCaps, 0);
  // Frame 0 shows the first spinner glyph in the accent colour; the word in column 2, after a
  // space, is secondary.
  EXPECT_EQ(r.row(6), "⠋ checking");
  EXPECT_EQ(r.at(0, 6).foreground_color, theme.accent);
  EXPECT_EQ(r.at(2, 6).foreground_color, theme.secondary);
  EXPECT_EQ(s.draw(fullCaps, 13).row(6), "⠸ checking") << "frame 13 is the fourth glyph";
  // The ASCII capability set swaps the braille spinner for plain characters.
  EXPECT_EQ(s.draw(asciiCaps, 0).row(6), "| checking");
  EXPECT_EQ(s.draw(asciiCaps, 7).row(6), "\\ checking");
}

TEST(CodeEntryScreen, ErrorLineWinsOverTheSpinnerAndColoursTheBorder) {
  CodeScreen s;
  s.state.typedCode = "AAAA";
  s.state.codeError = englishText.codeInvalid;
  s.state.claimBusy = true;
  const ui::Theme theme = ui::makeTheme(fullCaps);
  const auto r = s.draw(fullCaps);
  // At 60 columns the message breaks after "try", and the rest goes on the next row, indented two
  // columns past the mark and its space.
  EXPECT_EQ(r.row(6), "♦ The code is not valid or does not exist. Check it and try");
  EXPECT_EQ(r.row(7), "  again.") << "the message wraps beside the mark";
  // claimBusy is set as well, yet the error replaces the checking line.
  EXPECT_FALSE(r.contains("checking"));
  EXPECT_EQ(r.at(0, 6).foreground_color, theme.error);
  EXPECT_EQ(r.at(r.find("The code")).foreground_color, theme.error);
  // The top-left corner (row 2) and a bottom border cell (row 4) both take the error colour.
  EXPECT_EQ(r.at(0, 2).foreground_color, theme.error);
  EXPECT_EQ(r.at(10, 4).foreground_color, theme.error);

  // Without colours the border keeps the terminal's colour; the mark stays.
  const auto plain = s.draw(noColorCaps);
  // Color() is the default colour, meaning no colour was set on the cell.
  EXPECT_EQ(plain.at(0, 2).foreground_color, Color());
  EXPECT_EQ(plain.row(6).rfind("♦ ", 0), 0u);
}

TEST(CodeEntryScreen, AsciiTerminalGetsLightCornersAndTheSameMark) {
  CodeScreen s;
  s.state.codeError = englishText.codeInvalid;
  const auto r = s.draw(asciiCaps);
  EXPECT_EQ(r.at(0, 2).character, "┌");
  // Column 59 is the right edge of the 60-column box.
  EXPECT_EQ(r.at(59, 2).character, "┐");
  EXPECT_EQ(r.at(0, 4).character, "└");
  EXPECT_EQ(r.row(6).rfind("♦ ", 0), 0u);
}

TEST(CodeEntryScreen, BoxIsAtLeastTwentyTwoColumns) {
  CodeScreen s;
  // Renders the box at width 22 into a 22-column grid.
  const auto r = render(ui::codeEntryScreen(stillCaps, ui::makeTheme(stillCaps), englishText, s.state, 0, true, 22), 22,
                        12);
  EXPECT_EQ(r.at(0, 2).character, "╭");
  EXPECT_EQ(r.at(21, 2).character, "╮");
  // The row adds up to 1 + 1 + 14 + 5 + 1 = 22: the same layout as at 60 columns, with five spaces
  // of padding instead of 43.
  EXPECT_EQ(r.row(3), "│ DRVK-XXXX-XXXX     │");
}

screen_text::Rendered drawFinal(const ui::Caps& caps, bool isError, ui::Outcome outcome, const std::string& message,
                                const Text& text = englishText) {
  // Width 100 and 14 rows. A longer text would wrap differently and move the rows the tests check.
  return render(ui::finalScreen(caps, ui::makeTheme(caps), text, links, isError, outcome, message, 100), 100, 14);
}

TEST(FinalScreen, SuccessTitleBodyHintsAndLinks) {
  const ui::Theme theme = ui::makeTheme(fullCaps);
  const auto r = drawFinal(fullCaps, false, ui::Outcome::sessionClosed, "");
  EXPECT_EQ(r.row(0), "Session closed");
  EXPECT_TRUE(r.at(0, 0).bold);
  EXPECT_EQ(r.at(0, 0).foreground_color, theme.accent);
  EXPECT_EQ(r.row(1), "");
  EXPECT_EQ(r.row(2), "The staff ended the session.");
  EXPECT_EQ(r.at(0, 2).foreground_color, theme.secondary);
  EXPECT_EQ(r.row(4), "press any key to exit  ·  You can close this window");
  EXPECT_EQ(r.at(0, 6).character, "─");
  EXPECT_EQ(r.at(0, 6).foreground_color, theme.muted);
  EXPECT_EQ(r.row(8), "Want to run screenshares like this? Learn more at https://dravik.example");
  const auto site = r.find("https://dravik.example");
  EXPECT_EQ(r.at(site).foreground_color, theme.accent);
  EXPECT_NE(r.at(site).hyperlink, 0) << "a clickable link with unicode";
  // The cell holds a link id, which the screen maps back to its URL.
  EXPECT_EQ(r.screen.Hyperlink(r.at(site).hyperlink), "https://dravik.example");
  EXPECT_EQ(r.row(10), "Official domain: dravik.example  ·  Only download this program from there.");
  const auto domain = r.find("domain: dravik.example");
  // "domain: " is 8 characters, so x + 8 is the first letter of the domain name itself. The name
  // is drawn in the text colour, while the label stays secondary.
  EXPECT_EQ(r.at(domain.x + 8, domain.y).foreground_color, theme.text);
  EXPECT_EQ(r.at(domain).foreground_color, theme.secondary);

  const auto complete = drawFinal(fullCaps, false, ui::Outcome::complete, "", spanishText);
  EXPECT_EQ(complete.row(0), "Escaneo completado");
  EXPECT_EQ(complete.row(2), "Los resultados se enviaron al staff que inició la sesión.");
}

// Only a complete scan says that the results were sent: the staff may close
// a session before every finding arrived, and a completed session may have
// findings the server did not accept.
TEST(FinalScreen, SaysTheResultsWereSentOnlyWhenTheyWere) {
  // The text table is held by reference, and the check below tells the two tables apart by
  // address.
  struct Case {
    const Text& text;
    ui::Outcome outcome;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {englishText, ui::Outcome::complete, "Scan complete",
       "The results were sent to the staff who started the session."},
      {englishText, ui::Outcome::completeUnsent, "Scan complete",
       "Some results could not be sent. The staff have been told that the results are incomplete."},
      {englishText, ui::Outcome::sessionClosed, "Session closed", "The staff ended the session."},
      {spanishText, ui::Outcome::complete, "Escaneo completado",
       "Los resultados se enviaron al staff que inició la sesión."},
      {spanishText, ui::Outcome::completeUnsent, "Escaneo completado",
       "Algunos resultados no se pudieron enviar. Se avisó al staff de que los resultados están incompletos."},
      {spanishText, ui::Outcome::sessionClosed, "Sesión cerrada", "El staff finalizó la sesión."},
  };
  for (const Case& c : cases) {
    const auto r = drawFinal(fullCaps, false, c.outcome, "", c.text);
    EXPECT_EQ(r.row(0), c.title);
    // flow() joins the page's words, and rfind at position 0 tests that they start with the title,
    // the body and the key hint, in that order.
    EXPECT_EQ(r.flow().rfind(std::string(c.title) + " " + c.body + " " + c.text.pressAnyKey, 0), 0u) << r.all();
    const bool sent = c.outcome == ui::Outcome::complete;
    // Only the complete outcome may contain the phrase saying the results were sent;
    // completeUnsent and sessionClosed must not.
    EXPECT_EQ(r.all().find(&c.text == &englishText ? "were sent" : "se enviaron") != std::string::npos, sent)
        << r.all();
  }
}

TEST(FinalScreen, ErrorShowsOnlyTheMarkedMessage) {
  const ui::Theme theme = ui::makeTheme(fullCaps);
  const auto r = drawFinal(fullCaps, true, ui::Outcome::sessionClosed, englishText.rulesUnknownKey);
  // The mark and the start of the message share row 0, and no title is drawn.
  EXPECT_EQ(r.row(0).rfind(std::string("♦ The rules are signed"), 0), 0u) << r.all();
  EXPECT_EQ(r.at(0, 0).foreground_color, theme.error);
  // Column 0 holds the mark, and column 2 the message's first letter after its space.
  EXPECT_EQ(r.at(2, 0).foreground_color, theme.text) << "the message itself is not red";
  EXPECT_FALSE(r.contains("Session closed"));
  EXPECT_FALSE(r.contains("The staff ended"));
  EXPECT_TRUE(r.contains("press any key to exit"));
}

TEST(FinalScreen, NoHyperlinkWithoutUnicode) {
  const auto r = drawFinal(asciiCaps, false, ui::Outcome::complete, "");
  const auto site = r.find("https://dravik.example");
  // Stops here if the URL is absent, before its cell is read.
  ASSERT_TRUE(site.found());
  EXPECT_EQ(r.at(site).hyperlink, 0);
}

}  // namespace

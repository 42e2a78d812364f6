/*
 * Tests the frame-drawing layer of the text interface by rendering its elements into a character
 * grid with screen_text::render and checking rows, glyphs and colours. The pure helpers come
 * first: animation counters derived from elapsed time, and the percentage, clock and stage texts.
 * Then the consent and scanning screens are drawn on their own. Last, renderFrame picks and draws
 * the screen named by a ui::State, with times taken relative to state.uiStart and state.scanStart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "screen_text.h"
#include "ui/frame_render.h"
#include "ui/session_outcomes.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace {

using namespace std::chrono;
using screen_text::render;

// Caps fields run trueColor, color, unicode, animate: full has everything, still drops only
// animation, and ascii drops true colour and unicode glyphs.
const ui::Caps fullCaps{true, true, true, true};
const ui::Caps stillCaps{true, true, true, false};
const ui::Caps asciiCaps{false, true, false, true};
// Fields run termsUrl, siteUrl, domain, in the same shape that makeLinks builds from a bare
// domain.
const ui::Links links{"https://dravik.example/terms", "https://dravik.example", "dravik.example"};

TEST(AnimationCounters, FrameLogoAndBlink) {
  struct Case {
    int ms;
    bool animate;
    int frame, logoRows;
    bool blink;
  };
  // The rows show logo rows growing one per 70 ms from 1 up to a cap of 10, and blink flipping
  // every 500 ms. For example, 630 ms gives frame 7 and 10 rows. Without animation everything is
  // final from the start: frame 0 and all 10 rows, with only blink still following time. A
  // negative time reads like zero.
  const Case cases[] = {
      {0, true, 0, 1, true},       {69, true, 0, 1, true},    {70, true, 0, 2, true},
      {499, true, 5, 8, true},     {500, true, 5, 8, false},  {630, true, 7, 10, false},
      {1000, true, 11, 10, true},  {0, false, 0, 10, true},   {1500, false, 0, 10, false},
      {-5, true, 0, 1, true},
  };
  for (const Case& c : cases) {
    // Only the animate flag varies, so each difference in the counters comes from it and the
    // elapsed time.
    const ui::Caps caps{true, true, true, c.animate};
    const auto counters = ui::animationCounters(caps, milliseconds(c.ms));
    EXPECT_EQ(counters.frame, c.frame) << c.ms;
    EXPECT_EQ(counters.logoRows, c.logoRows) << c.ms;
    EXPECT_EQ(counters.blink, c.blink) << c.ms;
  }
}

TEST(ScanningTexts, PercentClockAndStage) {
  // Fractions are clamped to 0..1 and rounded to the nearest whole percent, so 0.425 gives 43 and
  // 0.995 already gives 100.
  const std::pair<double, const char*> percents[] = {{0.0, "0%"},   {0.004, "0%"},  {0.425, "43%"}, {0.42, "42%"},
                                                     {0.995, "100%"}, {1.3, "100%"}, {-0.5, "0%"}};
  for (const auto& p : percents) EXPECT_EQ(ui::percentText(p.first), p.second) << p.first;

  // Minutes are not wrapped into hours, partial seconds are truncated (59999 ms shows 00:59), and
  // negative durations show 00:00.
  EXPECT_EQ(ui::clockText(seconds(0)), "00:00");
  EXPECT_EQ(ui::clockText(milliseconds(59999)), "00:59");
  EXPECT_EQ(ui::clockText(seconds(125)), "02:05");
  EXPECT_EQ(ui::clockText(seconds(3725)), "62:05");
  EXPECT_EQ(ui::clockText(seconds(6000 * 60 + 1)), "6000:01");
  EXPECT_EQ(ui::clockText(milliseconds(-700)), "00:00");
  EXPECT_EQ(ui::clockText(seconds(-3)), "00:00");

  // Only stage 0 and stage 2 have their own labels; every other value, negative ones included,
  // reads as working.
  EXPECT_STREQ(ui::stageLabel(englishText, 0), "preparing");
  EXPECT_STREQ(ui::stageLabel(englishText, 1), "working");
  EXPECT_STREQ(ui::stageLabel(englishText, 2), "finishing");
  EXPECT_STREQ(ui::stageLabel(englishText, 7), "working");
  EXPECT_STREQ(ui::stageLabel(englishText, -1), "working");
}

TEST(ConsentScreen, HeadingBulletsNoteAndKeys) {
  const ui::Theme theme = ui::makeTheme(fullCaps);
  const auto r = render(ui::consentScreen(fullCaps, theme, englishText, 72, 60, 0).element, 72, 60);
  // Row 0 is the heading, row 1 its rule and row 2 a blank, so the bullets start on row 3 and are
  // indented two columns.
  EXPECT_EQ(r.row(0), "what this reads");
  EXPECT_EQ(r.at(0, 1).character, "─");
  EXPECT_EQ(r.row(3), "  • running processes — name, path and start time");
  EXPECT_EQ(r.row(4), "  • recent files — names and timestamps, never contents");
  EXPECT_EQ(r.at(2, 3).foreground_color, theme.accent);
  const auto last = r.find("this program");
  ASSERT_TRUE(last.found());
  EXPECT_EQ(r.at(2, last.y).character, "•");
  const auto note = r.find("Read only.");
  EXPECT_EQ(note.y, last.y + 3) << "the last bullet wraps onto a second line, then a blank";
  EXPECT_EQ(r.at(note).foreground_color, theme.secondary);
  EXPECT_EQ(r.row(note.y + 2), " enter   continue  ·   ctrl+c   exit");

  // The same screen in Spanish without unicode glyphs: bullets become "-", while accented letters
  // in the text itself stay.
  const auto ascii = render(ui::consentScreen(asciiCaps, ui::makeTheme(asciiCaps), spanishText, 72, 60, 0).element, 72, 60);
  EXPECT_EQ(ascii.row(0), "lo que lee");
  EXPECT_EQ(ascii.row(3), "  - procesos en ejecución — nombre, ruta y hora de inicio");
  EXPECT_TRUE(ascii.contains(" enter   continuar  ·   ctrl+c   salir"));
}

TEST(ScanningScreen, BarStageSpinnerPercentAndClock) {
  const ui::Theme theme = ui::makeTheme(fullCaps);
  const auto r =
      render(ui::scanningScreen(fullCaps, theme, englishText, 0.5, 1, seconds(125), 1, 72), 72, 6);
  EXPECT_EQ(r.row(0), "what this reads");
  std::string bar;
  // At width 72 the bar is 40 cells, so half progress fills 20 of them.
  for (int i = 0; i < 20; ++i) bar += "█";
  for (int i = 0; i < 20; ++i) bar += "░";
  EXPECT_EQ(r.row(3), bar);
  EXPECT_EQ(r.row(5), "⠙ working  ·  50%  ·  02:05");
  EXPECT_EQ(r.at(0, 5).foreground_color, theme.accent);
  EXPECT_EQ(r.at(2, 5).foreground_color, theme.text);
  EXPECT_EQ(r.at(r.find("50%")).foreground_color, theme.secondary);
  EXPECT_EQ(r.at(r.find("02:05")).foreground_color, theme.secondary);

  // Without unicode glyphs the spinner cycles through four ASCII frames.
  EXPECT_EQ(render(ui::scanningScreen(asciiCaps, theme, englishText, 0.0, 0, seconds(0), 5, 72), 72, 6).row(5),
            "/ preparing  ·  0%  ·  00:00");
  // An out-of-range progress shows a clamped bar and percentage.
  const auto over = render(ui::scanningScreen(fullCaps, theme, englishText, 1.4, 2, seconds(61), 0, 72), 72, 6);
  EXPECT_EQ(over.row(5), "⠋ finishing  ·  100%  ·  01:01");
  // Column 39 is the bar's last cell, filled once progress is clamped to 1.
  EXPECT_EQ(over.at(39, 3).character, "█");
}

TEST(RenderFrame, DrawsTheCurrentScreenInsideThePage) {
  ui::State state(links, false);
  const ui::Theme theme = ui::makeTheme(stillCaps);
  auto draw = [&](steady_clock::time_point now) {
    return render(ui::renderFrame(stillCaps, theme, englishText, state, 100, 70, now), 100, 70);
  };
  // With stillCaps nothing animates, so the first frame already shows the complete logo.
  auto r = draw(state.uiStart);
  EXPECT_TRUE(r.contains("█")) << "the whole logo from the first frame without animation";
  EXPECT_EQ(r.at(2, 9).character, "░") << "the last shade row";
  EXPECT_TRUE(r.contains("what this reads"));
  EXPECT_TRUE(r.contains(" enter   continue"));

  state.screen = ui::Screen::codeEntry;
  state.typedCode = "ABCD12";
  EXPECT_TRUE(draw(state.uiStart).contains("ABCD-12"));

  // The scanning screen during the pause after a complete scan.
  state.screen = ui::Screen::scanning;
  state.progress = 1.0;
  state.stage = 2;
  // The clock counts from scanStart: 127 s after uiStart minus the 2 s offset is 125 s, or 02:05.
  state.scanStart = state.uiStart + seconds(2);
  r = draw(state.uiStart + seconds(127));
  EXPECT_TRUE(r.contains("⠋ finishing  ·  100%  ·  02:05")) << r.all();
  // A clock read before a fresh scan start never shows a negative time.
  r = draw(state.uiStart + seconds(1));
  EXPECT_TRUE(r.contains("100%  ·  00:00"));

  state.screen = ui::Screen::result;
  state.finalIsError = true;
  state.finalMessage = englishText.rulesExpired;
  r = draw(state.uiStart);
  EXPECT_TRUE(r.contains("♦ The detection rules have expired."));
  EXPECT_TRUE(r.contains("Official domain: dravik.example"));
}

TEST(RenderFrame, AnimatedLogoRevealAndSpinner) {
  ui::State state(links, false);
  const ui::Theme theme = ui::makeTheme(fullCaps);
  auto draw = [&](int ms) {
    return render(ui::renderFrame(fullCaps, theme, englishText, state, 100, 80, state.uiStart + milliseconds(ms)),
                  100, 80);
  };
  // The heading sits one row lower for each logo row revealed: 1, 4 and 10 rows put it at rows 7,
  // 10 and 16.
  EXPECT_EQ(draw(0).find("what this reads").y, 7) << "one logo row at the start";
  EXPECT_EQ(draw(210).find("what this reads").y, 10);
  EXPECT_EQ(draw(5000).find("what this reads").y, 16);
  state.screen = ui::Screen::scanning;
  state.scanStart = state.uiStart;
  // The spinner glyph follows the frame counter, so 900 ms and 990 ms fall on different frames and
  // show different glyphs.
  EXPECT_TRUE(draw(900).contains("⠋ preparing"));
  EXPECT_TRUE(draw(990).contains("⠙ preparing"));
}

}  // namespace

// Whole pages through the real frame renderer at the console sizes players
// have, in both languages and with a long build-time domain: what the player
// needs to read or do next is always on the screen, and no address is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_text.h"
#include "ui/controller.h"
#include "ui/frame_render.h"
#include "ui/page_frame.h"
#include "ui/session_outcomes.h"
#include "ui/text_layout.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace {

using screen_text::render;
using screen_text::Rendered;

// Animation is off so every draw is deterministic, and the long domain tests that addresses
// survive narrow columns.
const ui::Caps stillCaps{true, true, true, false};
const std::string longDomain = "dravik.anticheat-screenshare-verification.example.org";

struct Size {
  int width, height;
};
// Each width-by-height pair is tried for every page, language and domain.
const Size consoleSizes[] = {{80, 24}, {100, 30}, {120, 30}, {120, 40}};

// Bundles a fresh state with one size and language. The text is held by reference, so the Text
// tables must outlive the Page.
struct Page {
  ui::State state;
  Size size;
  const Text& text;

  Page(const std::string& domain, Size size, const Text& text)
      : state(ui::makeLinks(domain), false), size(size), text(text) {}

  // Draws at uiStart, the frame time the stillCaps pages use here.
  Rendered draw() {
    return render(ui::renderFrame(stillCaps, ui::makeTheme(stillCaps), text, state, size.width, size.height,
                                  state.uiStart),
                  size.width, size.height);
  }
};

// Labels failure messages; the language is told apart by comparing addresses with englishText.
std::string describe(const std::string& domain, Size size, const Text& text) {
  return domain + " " + std::to_string(size.width) + "x" + std::to_string(size.height) +
         (&text == &englishText ? " en" : " es");
}

TEST(PageFit, EveryPageShowsWhatThePlayerNeedsAtEverySize) {
  for (const std::string& domain : {std::string("dravik.example"), longDomain}) {
    for (const Text* text : {&englishText, &spanishText}) {
      for (const Size size : consoleSizes) {
        const std::string where = describe(domain, size, *text);
        const ui::Links links = ui::makeLinks(domain);

        Page consent(domain, size, *text);
        Rendered r = consent.draw();
        // flow() is searched for text that may wrap across rows, while contains() checks text that
        // must sit on a single row.
        std::string all = r.flow();
        EXPECT_TRUE(r.contains(links.termsUrl)) << where << "\n" << r.all();
        EXPECT_NE(all.find(text->readOnlyNote), std::string::npos) << where << "\n" << r.all();
        EXPECT_TRUE(r.contains(std::string(" enter   ") + text->continueLabel)) << where << "\n" << r.all();
        EXPECT_TRUE(r.contains(std::string(" ctrl+c   ") + text->exitLabel)) << where;
        // At these sizes the disclosure is longer than the page: it scrolls,
        // and says so, from its first line on.
        EXPECT_TRUE(r.contains(text->scrollLabel)) << where << "\n" << r.all();
        EXPECT_NE(all.find(std::string("• ") + text->readsProcesses), std::string::npos) << where;

        Page code(domain, size, *text);
        code.state.screen = ui::Screen::codeEntry;
        // Eight typed characters show as two groups of four joined by a hyphen.
        code.state.typedCode = "DRVKTEST";
        code.state.codeError = text->codeInvalid;
        r = code.draw();
        all = r.flow();
        EXPECT_TRUE(r.contains("DRVK-TEST")) << where;
        EXPECT_NE(all.find(std::string("♦ ") + text->codeInvalid), std::string::npos) << where << "\n" << r.all();
        EXPECT_NE(all.find(text->codePrompt), std::string::npos) << where << "\n" << r.all();

        struct Ending {
          bool isError;
          ui::Outcome outcome;
          const char* headline;
          const char* name;
        };
        // For the two successful endings the headline comes from the outcome; for the error case
        // it is passed in as finalMessage.
        const Ending endings[] = {
            {false, ui::Outcome::complete, text->scanCompleteBody, " complete"},
            {false, ui::Outcome::completeUnsent, text->scanUnsentBody, " unsent"},
            {true, ui::Outcome::complete, text->rulesUnknownKey, " error"},
        };
        for (const Ending& ending : endings) {
          Page result(domain, size, *text);
          result.state.screen = ui::Screen::result;
          result.state.finalIsError = ending.isError;
          result.state.finalMessage = ending.isError ? ending.headline : "";
          result.state.outcome = ending.outcome;
          r = result.draw();
          all = r.flow();
          const std::string whereResult = where + ending.name;
          EXPECT_NE(all.find(ending.headline), std::string::npos) << whereResult << "\n" << r.all();
          EXPECT_NE(all.find(std::string(text->learnMore) + " " + links.siteUrl), std::string::npos) << whereResult;
          // The site address must not be split across rows, even with the long domain at 80
          // columns.
          EXPECT_TRUE(r.contains(links.siteUrl)) << "the site address on one row: " << whereResult << "\n" << r.all();
          EXPECT_TRUE(r.contains(links.domain)) << whereResult << "\n" << r.all();
          EXPECT_NE(all.find(std::string(text->officialDomain) + " " + links.domain), std::string::npos)
              << whereResult << "\n" << r.all();
          EXPECT_NE(all.find(text->downloadOnlyThere), std::string::npos) << whereResult << "\n" << r.all();
        }

        Page scanning(domain, size, *text);
        scanning.state.screen = ui::Screen::scanning;
        scanning.state.progress = 0.5;
        r = scanning.draw();
        // A filled cell followed by an empty one shows the bar is split partway, at half progress.
        EXPECT_TRUE(r.contains("█░")) << where;
        EXPECT_TRUE(r.contains("50%")) << where << "\n" << r.all();
      }
    }
  }
}

TEST(PageFit, HeaderComesFromTheRowsTheContentLeaves) {
  const ui::Links links = ui::makeLinks("dravik.example");
  // Tells headers apart by a logo glyph, the letter-spaced name, or the domain alone on row 0; the
  // size argument is not used.
  auto headerFor = [&](Size size, const Rendered& r) {
    if (r.contains("█")) return "logo";
    if (r.contains("d r a v i k")) return "spaced";
    if (r.row(0) == "  dravik.example") return "compact";
    (void)size;
    return "none";
  };
  // Builds a page whose content is the given number of numbered text rows, so the rows left for
  // the header are known exactly.
  auto page = [&](Size size, int contentRows, const ui::Links& l) {
    ftxui::Elements rows;
    for (int i = 0; i < contentRows; ++i) rows.push_back(ftxui::text("row " + std::to_string(i)));
    return render(ui::pageFrame(stillCaps, ui::makeTheme(stillCaps), englishText, l, size.width, size.height, 10,
                                ftxui::vbox(std::move(rows))),
                  size.width, size.height);
  };
  // Above the content: logo 10 + 3, spaced title 3 + 3, compact title 1 + 3,
  // none 0; then the terms sentence, its link and a blank.
  struct Case {
    Size size;
    int contentRows;
    const char* header;
  };
  // At 80x24, 8 rows fit under the logo (13 + 3 + 8 = 24); 9 to 15 need the spaced title (6 + 3 +
  // 15 = 24); 16 and 17 need the compact title (4 + 3 + 17 = 24); beyond that no header. Widths 79
  // and 39 give up the logo and the spaced title even with rows to spare.
  const Case cases[] = {
      {{80, 24}, 8, "logo"},     {{80, 24}, 9, "spaced"},   {{80, 24}, 15, "spaced"},
      {{80, 24}, 16, "compact"}, {{80, 24}, 17, "compact"}, {{80, 24}, 18, "none"},
      {{80, 24}, 21, "none"},    {{79, 60}, 5, "spaced"},   {{39, 60}, 5, "compact"},
      {{120, 40}, 24, "logo"},
  };
  for (const Case& c : cases) {
    const Rendered r = page(c.size, c.contentRows, links);
    EXPECT_STREQ(headerFor(c.size, r), c.header) << c.size.width << "x" << c.size.height << " " << c.contentRows
                                                 << "\n" << r.all();
    EXPECT_TRUE(r.contains("row " + std::to_string(c.contentRows - 1))) << "the last content row is on the page";
  }
  // A suffix too wide for the column whole: no logo, no spaced title.
  const ui::Links longLinks = ui::makeLinks(longDomain);
  // Asked directly, the long domain can only have the compact title, even on a large page.
  EXPECT_EQ(ui::chooseHeader(englishText, longLinks, 120, 60, 1), ui::Header::compactTitle);
  EXPECT_TRUE(page({120, 60}, 1, longLinks).contains("dravik.anticheat-screenshare-verification.example.org"));
}

TEST(PageFit, ConsentScrollsThroughTheWholeDisclosure) {
  for (const Text* text : {&englishText, &spanishText}) {
    Page page("dravik.example", {80, 24}, *text);
    // The controller works on page.state, so its key events change the scroll the next draw uses;
    // the empty callbacks and nulls stand in for what this test does not need.
    const ui::Controller controller{page.state, *text, [] {}, [] {}, nullptr, nullptr};
    std::vector<std::string> lines;  // by disclosure line number
    std::vector<std::string> hints;
    int lastScroll = -1;
    // Pages down until the scroll stops moving, with a cap of 50 steps in case it never settles.
    for (int guard = 0; guard < 50 && page.state.consentScroll != lastScroll; ++guard) {
      lastScroll = page.state.consentScroll;
      const Rendered r = page.draw();
      // The visible disclosure runs from three rows below the heading to just above the scroll
      // hint.
      const int top = r.find(text->whatThisReads).y + 3;  // the heading, its rule, a blank
      const int hint = r.find(text->scrollLabel).y;
      ASSERT_GT(hint, top) << r.all();
      hints.push_back(r.row(hint));
      for (int y = top; y < hint; ++y) {
        // Maps each visible row to its disclosure line: scroll offset plus its distance from the
        // top.
        const std::size_t index = static_cast<std::size_t>(page.state.consentScroll + y - top);
        if (lines.size() <= index) lines.resize(index + 1);
        if (!lines[index].empty()) {
          EXPECT_EQ(lines[index], r.row(y)) << "a line seen twice reads the same";
        }
        lines[index] = r.row(y);
      }
      ui::onEvent(controller, ftxui::Event::PageDown);
    }
    EXPECT_GT(hints.size(), 2u);
    EXPECT_NE(hints.front().find("1-9 / "), std::string::npos) << hints.front();
    // Every line was seen, and together they are the ten bullets whole.
    std::string expected;
    // Builds the expected text by joining every bullet with single spaces, the same way the seen
    // lines are joined below.
    for (const char* reads : ui::readsLines(*text)) expected += std::string(expected.empty() ? "" : " ") + "• " + reads;
    std::string seen;
    for (const std::string& line : lines) {
      ASSERT_FALSE(line.empty()) << "a line never shown";
      // Leading indentation is stripped, so wrapped continuation lines join back into the bullet
      // text.
      seen += (seen.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
    }
    EXPECT_EQ(seen, expected);
    const int end = page.state.consentScroll;
    // Paging stops exactly at the maximum scroll the last draw computed.
    EXPECT_EQ(end, page.state.consentScrollMax);

    // One line with the arrows, back to the start with Home, to the end with End.
    ui::onEvent(controller, ftxui::Event::ArrowUp);
    EXPECT_EQ(page.state.consentScroll, end - 1);
    ui::onEvent(controller, ftxui::Event::Home);
    // The draw after Home brings the view back to the top before the next checks.
    page.draw();
    EXPECT_EQ(page.state.consentScroll, 0);
    ui::onEvent(controller, ftxui::Event::ArrowUp);
    EXPECT_EQ(page.state.consentScroll, 0);
    ui::onEvent(controller, ftxui::Event::ArrowDown);
    // One arrow step moves the shown range by one line, from 1-9 to 2-10.
    EXPECT_TRUE(page.draw().contains("2-10 / "));
    ui::onEvent(controller, ftxui::Event::End);
    EXPECT_EQ(page.state.consentScroll, end);
  }
}

TEST(PageFit, DisclosureShownWholeWhereItFits) {
  // At 120x80 the whole disclosure fits, so there is no hint and no scroll range.
  Page page("dravik.example", {120, 80}, englishText);
  const Rendered r = page.draw();
  EXPECT_FALSE(r.contains(englishText.scrollLabel)) << r.all();
  EXPECT_NE(r.flow().find(englishText.readsThisProgram), std::string::npos);
  EXPECT_EQ(page.state.consentScrollMax, 0);
  const ui::Controller controller{page.state, englishText, [] {}, [] {}, nullptr, nullptr};
  ui::onEvent(controller, ftxui::Event::PageDown);
  EXPECT_EQ(page.state.consentScroll, 0) << "nothing to scroll";
}

TEST(TextLayout, WordsWrapAndAddressesMoveWhole) {
  // Flattens each wrapped line's spans into plain strings for comparison.
  auto texts = [](const std::vector<ui::Line>& lines) {
    std::vector<std::string> out;
    for (const ui::Line& line : lines) {
      std::string t;
      for (const ui::Span& span : line) t += span.text;
      out.push_back(t);
    }
    return out;
  };
  using Lines = std::vector<std::string>;
  // Runs of spaces collapse, and a word moves to the next line when it would pass the width.
  EXPECT_EQ(texts(ui::wrapWords(ui::wordsOf("one two  three"), 7)), (Lines{"one two", "three"}));
  // Width is counted in terminal columns, so "más ¿qué" is 8 wide though it has more bytes.
  EXPECT_EQ(texts(ui::wrapWords(ui::wordsOf("más ¿qué — sí"), 8)), (Lines{"más ¿qué", "— sí"})) << "columns, not bytes";
  std::vector<ui::Word> learn = ui::wordsOf("Learn more at");
  learn.push_back(ui::wordOf("https://a.example"));
  EXPECT_EQ(texts(ui::wrapWords(learn, 20)), (Lines{"Learn more at", "https://a.example"}));
  EXPECT_EQ(texts(ui::wrapWords(learn, 40)), (Lines{"Learn more at https://a.example"}));
  // Only what is wider than a whole line is split, at glyphs.
  EXPECT_EQ(texts(ui::wrapWords({ui::wordOf("https://éxample")}, 6)), (Lines{"https:", "//éxam", "ple"}));
  // A glued word follows without a blank, and the groups of a dotted row
  // start a line of their own unless they fit whole.
  std::vector<ui::Word> first = ui::wordsOf("Official domain:");
  // The first group ends in a word made of the domain and a dot separator; the second group's
  // first word is glued with no blank before it.
  first.push_back(ui::Word{{ui::Span{"d.example"}, ui::Span{"  ·  "}}, true});
  std::vector<ui::Word> second = ui::wordsOf("Only from there.");
  second.front().blankBefore = false;
  EXPECT_EQ(texts(ui::wrapGroups({first, second}, 60)), (Lines{"Official domain: d.example  ·  Only from there."}));
  // Both groups are 31 + 16 = 47 columns, too wide for 40, so the second group starts its own
  // line.
  EXPECT_EQ(texts(ui::wrapGroups({first, second}, 40)), (Lines{"Official domain: d.example  ·  ", "Only from there."}));
  // At 20 the first group does not fit whole either, so it wraps inside itself before the second
  // group starts a line.
  EXPECT_EQ(texts(ui::wrapGroups({first, second}, 20)),
            (Lines{"Official domain:", "d.example  ·  ", "Only from there."}));
  // No words give no lines, not one empty line.
  EXPECT_TRUE(ui::wrapWords({}, 10).empty());
}

}  // namespace

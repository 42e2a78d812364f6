/*
 * Builds the two full-screen pages: the code-entry page, whose cursor, border colour and status
 * line follow the state's typed code, busy flag and error, and the result page, which shows an
 * error or the outcome texts, then key hints and the site and domain lines. All text goes through
 * the word-wrapping helpers so nothing runs past `width`.
 */
#include "ui/code_screens.h"

#include <utility>

#include "ui/interactive.h"
#include "ui/session_outcomes.h"
#include "ui/text_layout.h"
#include "ui/view_elements.h"

namespace ui {

using namespace ftxui;

namespace {

// The mark, then the message wrapped beside it.
Element errorLines(Element mark, const std::string& message, const Decorator& style, int width) {
  // The message wraps in what the mark leaves: with width 40 and a mark 2 columns wide, each line
  // gets 38 columns, and later lines are indented by the mark's width.
  const int markWidth = textWidth(errorMark);
  return vbox(hangingLines(std::move(mark), markWidth, wrapWords(wordsOf(message, style), width - markWidth)));
}

}  // namespace

const char* spinnerGlyph(const Caps& caps, int frame) {
  // A negative frame counts as 0. Frame 13 picks unicode glyph 3 (13 % 10) or ascii glyph 1 (13 %
  // 4).
  const unsigned f = frame < 0 ? 0u : static_cast<unsigned>(frame);
  return caps.unicode ? spinnerFrames[f % 10] : asciiSpinnerFrames[f % 4];
}

Element codeEntryScreen(const Caps& caps, const Theme& theme, const Text& text, const State& state, int frame,
                        bool blink, int width) {
  Element cursor = ftxui::text(" ");
  // The cursor stays lit whenever animation is off or a claim is being checked. Otherwise it is
  // lit only on blink frames.
  if (!caps.animate || state.claimBusy || blink) cursor = cursor | inverted;

  Element content;
  // With nothing typed, the cursor sits before the placeholder. Otherwise it follows the code,
  // shown with its hyphens.
  if (state.typedCode.empty()) {
    content = hbox({std::move(cursor), ftxui::text(text.codePlaceholder) | color(theme.secondary) | dim});
  } else {
    content = hbox({ftxui::text(formatCode(state.typedCode)) | color(theme.text), std::move(cursor)});
  }

  Color borderColor;  // the terminal's own colour when colours are off
  // Accent normally, the error colour while an error message stands.
  if (caps.color) borderColor = state.codeError.empty() ? theme.accent : theme.error;
  Element box = std::move(content) | size(WIDTH, GREATER_THAN, codeBoxMinWidth) |
                borderStyled(caps.unicode ? ROUNDED : LIGHT, borderColor);

  Element status;
  // An error takes the status row ahead of the spinner, and the spinner ahead of the empty row.
  if (!state.codeError.empty()) {
    status = errorLines(ftxui::text(errorMark) | color(theme.error), state.codeError, color(theme.error), width);
  } else if (state.claimBusy) {
    status = hbox({ftxui::text(std::string(spinnerGlyph(caps, frame)) + " ") | color(theme.accent),
                   ftxui::text(text.checking) | color(theme.secondary)});
  } else {
    status = separatorEmpty();
  }

  return vbox({
      ftxui::text(text.sessionCodeLabel) | color(theme.secondary),
      separatorEmpty(),
      std::move(box),
      separatorEmpty(),
      std::move(status),
      separatorEmpty(),
      paragraph(text.codePrompt, width, color(theme.secondary) | dim),
  });
}

Element finalScreen(const Caps& caps, const Theme& theme, const Text& text, const Links& links, bool isError,
                    Outcome outcome, const std::string& message, int width) {
  Element headline;
  // On error only the message is shown; otherwise the outcome's own title and body are shown and
  // `message` is unused.
  if (isError) {
    headline = errorLines(ftxui::text(errorMark) | color(theme.error), message, color(theme.text), width);
  } else {
    const OutcomeTexts texts = outcomeTexts(text, outcome);
    headline = vbox({
        ftxui::text(texts.title) | color(theme.accent) | bold,
        separatorEmpty(),
        paragraph(texts.body, width, color(theme.secondary)),
    });
  }

  Elements hints;
  hints.push_back(ftxui::text(text.pressAnyKey) | color(theme.secondary));
  hints.push_back(ftxui::text(text.canCloseWindow) | color(theme.secondary));

  Decorator siteStyle = color(theme.accent);
  // The site address becomes a clickable link only where unicode glyphs are on.
  if (caps.unicode) siteStyle = siteStyle | hyperlink(links.siteUrl);
  std::vector<Word> learnMore = wordsOf(text.learnMore, color(theme.secondary));
  // The address is one word, so wrapping moves it whole rather than cutting it.
  learnMore.push_back(wordOf(links.siteUrl, siteStyle));

  // Two items with the separator behind the domain; the second goes on the
  // same line only when it fits there whole.
  std::vector<Word> officialDomain = wordsOf(text.officialDomain, color(theme.secondary));
  Word domain = wordOf(links.domain, color(theme.text));
  // The separator is a span of the domain's word, so a line break can never fall between them.
  domain.spans.push_back(Span{dotSeparator, dotSeparatorStyle(caps, theme)});
  officialDomain.push_back(std::move(domain));
  std::vector<Word> onlyThere = wordsOf(text.downloadOnlyThere, color(theme.secondary));
  // The first word of the second item loses its leading blank, so it follows the separator
  // directly.
  if (!onlyThere.empty()) onlyThere.front().blankBefore = false;

  return vbox({
      std::move(headline),
      separatorEmpty(),
      dotRow(caps, theme, std::move(hints), width),
      separatorEmpty(),
      separator() | color(theme.muted),
      separatorEmpty(),
      vbox(lineElements(wrapWords(learnMore, width))),
      separatorEmpty(),
      vbox(lineElements(wrapGroups({officialDomain, onlyThere}, width))),
  });
}

}  // namespace ui

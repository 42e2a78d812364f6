#include "ui/code_screens.h"

#include <utility>

#include "ui/interactive.h"
#include "ui/view_elements.h"

namespace ui {

using namespace ftxui;

const char* spinnerGlyph(const Caps& caps, int frame) {
  const unsigned f = frame < 0 ? 0u : static_cast<unsigned>(frame);
  return caps.unicode ? spinnerFrames[f % 10] : asciiSpinnerFrames[f % 4];
}

Element codeEntryScreen(const Caps& caps, const Theme& theme, const Text& text, const State& state, int frame,
                        bool blink) {
  Element cursor = ftxui::text(" ");
  if (!caps.animate || state.claimBusy || blink) cursor = cursor | inverted;

  Element content;
  if (state.typedCode.empty()) {
    content = hbox({std::move(cursor), ftxui::text(text.codePlaceholder) | color(theme.secondary) | dim});
  } else {
    content = hbox({ftxui::text(formatCode(state.typedCode)) | color(theme.text), std::move(cursor)});
  }

  Color borderColor;  // the terminal's own colour when colours are off
  if (caps.color) borderColor = state.codeError.empty() ? theme.accent : theme.error;
  Element box = std::move(content) | size(WIDTH, GREATER_THAN, codeBoxMinWidth) |
                borderStyled(caps.unicode ? ROUNDED : LIGHT, borderColor);

  Element status;
  if (!state.codeError.empty()) {
    status = hbox({ftxui::text(errorMark) | color(theme.error), paragraphAlignLeft(state.codeError) | color(theme.error)});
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
      paragraphAlignLeft(text.codePrompt) | color(theme.secondary) | dim,
  });
}

Element finalScreen(const Caps& caps, const Theme& theme, const Text& text, const Links& links, bool isError,
                    Outcome outcome, const std::string& message) {
  Element headline;
  if (isError) {
    headline = hbox({ftxui::text(errorMark) | color(theme.error), paragraphAlignLeft(message) | color(theme.text)});
  } else {
    const bool complete = outcome == Outcome::complete;
    headline = vbox({
        ftxui::text(complete ? text.scanCompleteTitle : text.sessionClosedTitle) | color(theme.accent) | bold,
        separatorEmpty(),
        paragraphAlignLeft(complete ? text.scanCompleteBody : text.sessionClosedBody) | color(theme.secondary),
    });
  }

  Elements hints;
  hints.push_back(ftxui::text(text.pressAnyKey) | color(theme.secondary));
  hints.push_back(ftxui::text(text.canCloseWindow) | color(theme.secondary));

  Element site = ftxui::text(links.siteUrl) | color(theme.accent);
  if (caps.unicode) site = site | hyperlink(links.siteUrl);
  Element learnMore = hbox({ftxui::text(std::string(text.learnMore) + " ") | color(theme.secondary), std::move(site)});

  Elements domainParts;
  domainParts.push_back(hbox({ftxui::text(std::string(text.officialDomain) + " ") | color(theme.secondary),
                              ftxui::text(links.domain) | color(theme.text)}));
  domainParts.push_back(ftxui::text(text.downloadOnlyThere) | color(theme.secondary));

  return vbox({
      std::move(headline),
      separatorEmpty(),
      dotRow(caps, theme, std::move(hints)),
      separatorEmpty(),
      separator() | color(theme.muted),
      separatorEmpty(),
      std::move(learnMore),
      separatorEmpty(),
      dotRow(caps, theme, std::move(domainParts)),
  });
}

}  // namespace ui

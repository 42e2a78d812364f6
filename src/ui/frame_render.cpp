/*
 * Builds each frame of the full-screen interface from the shared State. renderFrame works out the
 * animation counters from the time since the UI started, takes the state's lock and builds the
 * current screen. For the consent screen the parts are built once. They are measured to get the
 * rows wanted, and contentRowsLeft turns that into the rows the header and terms leave. The
 * disclosure is then windowed into those rows, and the window it settled on is written back to the
 * state for the keys. pageFrame wraps every screen's content in the header and the terms.
 */
#include "ui/frame_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "ui/code_screens.h"
#include "ui/page_frame.h"
#include "ui/text_layout.h"
#include "ui/view_elements.h"

namespace ui {

using namespace ftxui;
using std::chrono::milliseconds;

// Every counter comes from elapsed milliseconds alone, so frames drawn at any rate agree. For
// example, at 1000 ms with animation: blink is (1000/500)%2 == 0, true; frame is 1000/90 = 11;
// logoRows is min(logoLineCount, 1000/70 + 1 = 15).
AnimationCounters animationCounters(const Caps& caps, std::chrono::steady_clock::duration sinceUiStart) {
  // A negative span counts as zero, so no counter goes negative.
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<milliseconds>(sinceUiStart).count());
  AnimationCounters counters;
  counters.blink = (ms / cursorBlinkMs) % 2 == 0;
  if (caps.animate) {
    counters.frame = static_cast<int>(ms / spinnerFrameMs);
    counters.logoRows = static_cast<int>(std::min<long long>(logoLineCount, ms / logoRevealMs + 1));
  } else {
    // Without animation the spinner stays on its first frame and the logo is whole from the first
    // frame, while the cursor still blinks.
    counters.frame = 0;
    counters.logoRows = logoLineCount;
  }
  return counters;
}

// NaN reads as 0, and the clamp to [-1, 2] before scaling keeps infinities and huge values in
// range for lround. For example, 0.456 gives 45.6, which rounds to "46%", and 1.7 gives 170, which
// is clamped to "100%".
std::string percentText(double progress) {
  long p = std::isnan(progress) ? 0 : std::lround(std::fmax(-1.0, std::fmin(2.0, progress)) * 100.0);
  p = std::clamp(p, 0L, 100L);
  return std::to_string(p) + "%";
}

// For example, 3725 s gives 62 minutes and 5 seconds, "62:05"; a negative span shows "00:00".
std::string clockText(std::chrono::steady_clock::duration sinceScanStart) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(sinceScanStart).count();
  if (s < 0) s = 0;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
  return buffer;
}

namespace {

struct ConsentParts {
  Elements disclosure;  // one line each
  Element note;
  Element keys;
  int fixedRows = 0;  // everything but the disclosure and the scroll hint
};

// fixedRows measures the note and the key row as laid out in `column`, so their wrapping is
// counted.
ConsentParts consentParts(const Caps& caps, const Theme& theme, const Text& text, int column) {
  ConsentParts parts;
  const char* bullet = caps.unicode ? "•" : "-";
  for (const char* reads : readsLines(text)) {
    for (Element& line : bulletLines(theme, bullet, reads, column)) parts.disclosure.push_back(std::move(line));
  }
  parts.note = paragraph(text.readOnlyNote, column, color(theme.secondary));
  Elements keys;
  keys.push_back(keyHint(caps, theme, "enter", text.continueLabel));
  keys.push_back(keyHint(caps, theme, "ctrl+c", text.exitLabel));
  parts.keys = dotRow(caps, theme, std::move(keys), column);
  // Heading (title and rule), blank, blank, note, blank, keys.
  parts.fixedRows = 2 + 1 + 1 + rowsOf(parts.note) + 1 + rowsOf(parts.keys);
  return parts;
}

Element scrollHint(const Caps& caps, const Theme& theme, const Text& text, int first, int last, int total,
                   int column) {
  Elements items;
  items.push_back(keyHint(caps, theme, caps.unicode ? "↑ ↓" : "up/down", text.scrollLabel));
  items.push_back(ftxui::text(std::to_string(first) + "-" + std::to_string(last) + " / " + std::to_string(total)) |
                  color(theme.secondary));
  return dotRow(caps, theme, std::move(items), column);
}

// Measured with the largest numbers the hint can show ("total-total / total"), so the height found
// before the window is chosen still holds once the real first and last lines go in.
int scrollHintRows(const Caps& caps, const Theme& theme, const Text& text, int total, int column) {
  return rowsOf(scrollHint(caps, theme, text, total, total, total, column));
}

// Rows the consent page needs: the heading, the read-only note and the key
// hints always, and of the disclosure all of it or `consentMinimumLines`
// lines with the scroll hint.
int rowsWanted(const Caps& caps, const Theme& theme, const Text& text, const ConsentParts& parts, int column) {
  // For example, with 20 disclosure lines, fixedRows 9 and a one-row hint, this wants 9 + 8 + 1 =
  // 18 rows; with 6 lines it wants 9 + 6 = 15.
  const int total = static_cast<int>(parts.disclosure.size());
  if (total <= consentMinimumLines) return parts.fixedRows + total;
  return parts.fixedRows + consentMinimumLines + scrollHintRows(caps, theme, text, total, column);
}

// Takes the parts' elements into the page.
ConsentView layOutConsent(const Caps& caps, const Theme& theme, const Text& text, ConsentParts parts, int column,
                          int rows, int scroll) {
  const int total = static_cast<int>(parts.disclosure.size());
  ConsentView view;
  Elements page;
  page.push_back(heading(theme, text.whatThisReads));
  page.push_back(separatorEmpty());
  // When everything fits, scroll and scrollMax stay 0, so the state's scroll returns to the top.
  if (parts.fixedRows + total <= rows) {
    view.pageRows = total;
    for (Element& line : parts.disclosure) page.push_back(std::move(line));
  } else {
    // A window of whole lines, never fewer than one, with the hint under it.
    const int hintRows = scrollHintRows(caps, theme, text, total, column);
    view.pageRows = std::clamp(rows - parts.fixedRows - hintRows, 1, total);
    view.scrollMax = total - view.pageRows;
    view.scroll = std::clamp(scroll, 0, view.scrollMax);
    for (int i = view.scroll; i < view.scroll + view.pageRows; ++i) {
      page.push_back(std::move(parts.disclosure[static_cast<std::size_t>(i)]));
    }
    page.push_back(scrollHint(caps, theme, text, view.scroll + 1, view.scroll + view.pageRows, total, column));
  }
  page.push_back(separatorEmpty());
  page.push_back(std::move(parts.note));
  page.push_back(separatorEmpty());
  page.push_back(std::move(parts.keys));
  view.element = vbox(std::move(page));
  return view;
}

}  // namespace

// Builds the parts afresh for each call; renderFrame instead reuses one set for the measuring and
// the layout.
ConsentView consentScreen(const Caps& caps, const Theme& theme, const Text& text, int column, int rows, int scroll) {
  return layOutConsent(caps, theme, text, consentParts(caps, theme, text, column), column, rows, scroll);
}

Element scanningScreen(const Caps& caps, const Theme& theme, const Text& text, double progress, int stage,
                       std::chrono::steady_clock::duration sinceScanStart, int frame, int column) {
  Elements status;
  status.push_back(hbox({ftxui::text(std::string(spinnerGlyph(caps, frame)) + " ") | color(theme.accent),
                         ftxui::text(stageLabel(text, stage)) | color(theme.text)}));
  status.push_back(ftxui::text(percentText(progress)) | color(theme.secondary));
  status.push_back(ftxui::text(clockText(sinceScanStart)) | color(theme.secondary));
  return vbox({
      heading(theme, text.whatThisReads),
      separatorEmpty(),
      progressBar(theme, progress),
      separatorEmpty(),
      dotRow(caps, theme, std::move(status), column),
  });
}

Element renderFrame(const Caps& caps, const Theme& theme, const Text& text, State& state, int width, int height,
                    std::chrono::steady_clock::time_point now) {
  // Worked out before the lock: the counters read only caps and uiStart, which never changes.
  const AnimationCounters counters = animationCounters(caps, now - state.uiStart);
  const int column = columnWidth(width);
  // The lock covers every read of the guarded fields down to pageFrame, and the consent screen's
  // writes back.
  std::lock_guard<std::mutex> lock(state.mutex);
  Element content;
  switch (state.screen) {
    case Screen::consent: {
      // Built once a frame: both the rows wanted and the page itself need them.
      ConsentParts parts = consentParts(caps, theme, text, column);
      const int wanted = rowsWanted(caps, theme, text, parts, column);
      // chooseHeader drops to a smaller header, or none, before it lets the consent page have
      // fewer rows than it wants.
      const int rows = contentRowsLeft(text, state.links, width, height, wanted);
      ConsentView view = layOutConsent(caps, theme, text, std::move(parts), column, rows, state.consentScroll);
      // The next key press scrolls from this in-range value, not from the one it asked for.
      state.consentScroll = view.scroll;
      state.consentScrollMax = view.scrollMax;
      state.consentPageRows = view.pageRows;
      content = std::move(view.element);
      break;
    }
    case Screen::codeEntry:
      content = codeEntryScreen(caps, theme, text, state, counters.frame, counters.blink, column);
      break;
    case Screen::scanning:
      // progress and stage are atomics that the scan thread updates without the lock.
      content = scanningScreen(caps, theme, text, state.progress.load(), state.stage.load(), now - state.scanStart,
                               counters.frame, column);
      break;
    case Screen::result:
      content = finalScreen(caps, theme, text, state.links, state.finalIsError, state.outcome, state.finalMessage,
                            column);
      break;
  }
  return pageFrame(caps, theme, text, state.links, width, height, counters.logoRows, std::move(content));
}

}  // namespace ui

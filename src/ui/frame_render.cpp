#include "ui/frame_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "ui/code_screens.h"
#include "ui/page_frame.h"
#include "ui/view_elements.h"

namespace ui {

using namespace ftxui;
using std::chrono::milliseconds;

AnimationCounters animationCounters(const Caps& caps, std::chrono::steady_clock::duration sinceUiStart) {
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<milliseconds>(sinceUiStart).count());
  AnimationCounters counters;
  counters.blink = (ms / cursorBlinkMs) % 2 == 0;
  if (caps.animate) {
    counters.frame = static_cast<int>(ms / spinnerFrameMs);
    counters.logoRows = static_cast<int>(std::min<long long>(logoLineCount, ms / logoRevealMs + 1));
  } else {
    counters.frame = 0;
    counters.logoRows = logoLineCount;
  }
  return counters;
}

std::string percentText(double progress) {
  long p = std::isnan(progress) ? 0 : std::lround(std::fmax(-1.0, std::fmin(2.0, progress)) * 100.0);
  p = std::clamp(p, 0L, 100L);
  return std::to_string(p) + "%";
}

std::string clockText(std::chrono::steady_clock::duration sinceScanStart) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(sinceScanStart).count();
  if (s < 0) s = 0;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
  return buffer;
}

Element consentScreen(const Caps& caps, const Theme& theme, const Text& text) {
  const char* bullet = caps.unicode ? "•" : "-";
  Elements rows;
  rows.push_back(heading(theme, text.whatThisReads));
  rows.push_back(separatorEmpty());
  for (const char* reads : readsLines(text)) rows.push_back(bulletRow(theme, bullet, reads));
  rows.push_back(separatorEmpty());
  rows.push_back(paragraphAlignLeft(text.readOnlyNote) | color(theme.secondary));
  rows.push_back(separatorEmpty());
  Elements keys;
  keys.push_back(keyHint(caps, theme, "enter", text.continueLabel));
  keys.push_back(keyHint(caps, theme, "ctrl+c", text.exitLabel));
  rows.push_back(dotRow(caps, theme, std::move(keys)));
  return vbox(std::move(rows));
}

Element scanningScreen(const Caps& caps, const Theme& theme, const Text& text, double progress, int stage,
                       std::chrono::steady_clock::duration sinceScanStart, int frame) {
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
      dotRow(caps, theme, std::move(status)),
  });
}

Element renderFrame(const Caps& caps, const Theme& theme, const Text& text, State& state, int width, int height,
                    std::chrono::steady_clock::time_point now) {
  const AnimationCounters counters = animationCounters(caps, now - state.uiStart);
  std::lock_guard<std::mutex> lock(state.mutex);
  Element content;
  switch (state.screen) {
    case Screen::consent:
      content = consentScreen(caps, theme, text);
      break;
    case Screen::codeEntry:
      content = codeEntryScreen(caps, theme, text, state, counters.frame, counters.blink);
      break;
    case Screen::scanning:
      content = scanningScreen(caps, theme, text, state.progress.load(), state.stage.load(), now - state.scanStart,
                               counters.frame);
      break;
    case Screen::result:
      content = finalScreen(caps, theme, text, state.links, state.finalIsError, state.outcome, state.finalMessage);
      break;
  }
  return pageFrame(caps, theme, text, state.links, width, height, counters.logoRows, std::move(content));
}

}  // namespace ui

/*
 * Wraps styled words into lines that fit a column count and turns those lines into ftxui elements.
 * Text is split on spaces into Words, each a list of styled Spans with a flag for a blank before
 * it. wrapWords first cuts any word wider than the line at glyph boundaries, then lineStarts picks
 * greedily where each line begins, and the spans are joined with unstyled one-space spans.
 * wrapGroups keeps a whole group on the last line when it fits. Widths come from ftxui's
 * string_width, so a wide glyph counts as two columns.
 */
#include "ui/text_layout.h"

#include <algorithm>
#include <utility>

#include <ftxui/dom/node.hpp>
#include <ftxui/screen/string.hpp>

namespace ui {

using namespace ftxui;

namespace {

// A word wider than `width`, cut at glyphs into pieces of at most `width`
// columns; the pieces after the first follow with no blank.
std::vector<Word> splitWide(const Word& word, int width) {
  std::vector<Word> pieces(1);
  pieces[0].blankBefore = word.blankBefore;
  int used = 0;
  for (const Span& span : word.spans) {
    bool spanOpen = false;  // the current piece already holds a part of this span
    for (const std::string& glyph : Utf8ToGlyphs(span.text)) {
      const int w = string_width(glyph);
      // A new piece starts only when the current one holds something, so a glyph wider than
      // `width` still gets a piece of its own. Example: "abcdefg" at width 3 gives "abc", "def",
      // "g".
      if (used > 0 && used + w > width) {
        pieces.push_back(Word{{}, false});
        used = 0;
        spanOpen = false;
      }
      // Each piece opens its own span with the span's style, so a style running across a cut is
      // kept on both sides.
      if (!spanOpen) {
        pieces.back().spans.push_back(Span{"", span.style});
        spanOpen = true;
      }
      pieces.back().spans.back().text += glyph;
      used += w;
    }
  }
  return pieces;
}

}  // namespace

int textWidth(const std::string& text) { return string_width(text); }

int wordWidth(const Word& word) {
  int width = 0;
  for (const Span& span : word.spans) width += textWidth(span.text);
  return width;
}

std::vector<Word> wordsOf(const std::string& text, const Decorator& style) {
  std::vector<Word> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of spaces collapse, and only ' ' separates: tabs and newlines stay inside words. Every
    // word, the first included, has a blank before it; empty or all-blank text gives no words.
    const std::size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(Word{{Span{text.substr(start, end - start), style}}, true});
    pos = end;
  }
  return words;
}

Word wordOf(const std::string& text, const Decorator& style) { return Word{{Span{text, style}}, true}; }

std::vector<std::size_t> lineStarts(const std::vector<int>& widths, const std::vector<int>& gaps, int width) {
  std::vector<std::size_t> starts;
  int used = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // The first word always opens a line, even when wider than `width`, and a line's first word
    // drops its gap. Example: widths 3, 4, 2 with gaps of 1 at width 8 give 3, then 3+1+4=8, which
    // fits, then 8+1+2>8, so starts are {0, 2}.
    if (starts.empty() || used + gaps[i] + widths[i] > width) {
      starts.push_back(i);
      used = widths[i];
    } else {
      used += gaps[i] + widths[i];
    }
  }
  return starts;
}

std::vector<Line> wrapWords(const std::vector<Word>& words, int width) {
  // A width of zero or less is treated as 1.
  width = std::max(width, 1);
  std::vector<Word> fitting;
  for (const Word& word : words) {
    if (wordWidth(word) > width) {
      for (Word& piece : splitWide(word, width)) fitting.push_back(std::move(piece));
    } else {
      fitting.push_back(word);
    }
  }
  std::vector<int> widths;
  std::vector<int> gaps;
  for (const Word& word : fitting) {
    widths.push_back(wordWidth(word));
    gaps.push_back(word.blankBefore ? 1 : 0);
  }
  const std::vector<std::size_t> starts = lineStarts(widths, gaps, width);
  std::vector<Line> lines;
  for (std::size_t l = 0; l < starts.size(); ++l) {
    const std::size_t end = l + 1 < starts.size() ? starts[l + 1] : fitting.size();
    Line line;
    for (std::size_t i = starts[l]; i < end; ++i) {
      if (i > starts[l] && gaps[i] > 0) line.push_back(Span{" "});
      line.insert(line.end(), fitting[i].spans.begin(), fitting[i].spans.end());
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Line> wrapGroups(const std::vector<std::vector<Word>>& groups, int width) {
  std::vector<Line> lines;
  int used = 0;  // columns taken on the last line
  for (const std::vector<Word>& group : groups) {
    if (group.empty()) continue;
    int groupWidth = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
      groupWidth += (i > 0 && group[i].blankBefore ? 1 : 0) + wordWidth(group[i]);
    }
    const int gap = group.front().blankBefore ? 1 : 0;
    // A group joins the last line only if it fits whole after the columns used there, so wrapWords
    // gives it one line. Example: width 10, used 6, group of 3 with a blank: 6+1+3=10 joins.
    // Otherwise the group starts new lines.
    if (!lines.empty() && used + gap + groupWidth <= width) {
      if (gap > 0) lines.back().push_back(Span{" "});
      for (const Line& part : wrapWords(group, width)) lines.back().insert(lines.back().end(), part.begin(), part.end());
      used += gap + groupWidth;
      continue;
    }
    for (Line& part : wrapWords(group, width)) lines.push_back(std::move(part));
    used = 0;
    // `used` counts the blank spans too, as the width of the group's last line.
    for (const Span& span : lines.back()) used += textWidth(span.text);
  }
  return lines;
}

Element lineElement(const Line& line) {
  Elements parts;
  for (const Span& span : line) parts.push_back(span.style ? span.style(text(span.text)) : text(span.text));
  // An empty line still takes one row.
  if (parts.empty()) return text("");
  return hbox(std::move(parts));
}

Elements lineElements(const std::vector<Line>& lines) {
  Elements rows;
  for (const Line& line : lines) rows.push_back(lineElement(line));
  return rows;
}

Element paragraph(const std::string& text, int width, const Decorator& style) {
  Elements rows = lineElements(wrapWords(wordsOf(text, style), width));
  // Empty or blank text still yields one empty row.
  if (rows.empty()) rows.push_back(ftxui::text(""));
  return vbox(std::move(rows));
}

Elements hangingLines(Element first, int firstWidth, const std::vector<Line>& lines) {
  Elements rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Later rows are led by `firstWidth` blanks so their text lines up under the text that follows
    // `first`.
    Element lead = i == 0 ? first : text(std::string(static_cast<std::size_t>(firstWidth), ' '));
    rows.push_back(hbox({std::move(lead), lineElement(lines[i])}));
  }
  // With no lines, `first` alone is the one row.
  if (rows.empty()) rows.push_back(std::move(first));
  return rows;
}

int rowsOf(const Element& element) {
  // The requirement is computed on the element itself before its minimum height is read; columnsOf
  // does the same for the minimum width.
  element->ComputeRequirement();
  return element->requirement().min_y;
}

int columnsOf(const Element& element) {
  element->ComputeRequirement();
  return element->requirement().min_x;
}

}  // namespace ui

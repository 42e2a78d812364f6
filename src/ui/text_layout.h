// Line breaking for the full-screen interface. The screens break their own
// lines, at word boundaries and for a known column width, so that every page
// knows its height before it is drawn (the header and the consent page's
// scrolling depend on it) and so that an address moves to the next line whole
// instead of being cut at the column's edge.
#pragma once

#include <string>
#include <vector>

#include <ftxui/dom/elements.hpp>

namespace ui {

// A run of text in one style (colour, weight, link).
struct Span {
  std::string text;
  ftxui::Decorator style = ftxui::nothing;
};

// What is never broken across lines unless it is wider than a whole line: a
// word, an address, a key hint with its label.
struct Word {
  std::vector<Span> spans;
  bool blankBefore = true;  // false: follows the word before it with no blank
};

using Line = std::vector<Span>;

// Columns the UTF-8 text takes on the terminal.
int textWidth(const std::string& text);
int wordWidth(const Word& word);

// The words of a text (split at blanks), each in `style`.
std::vector<Word> wordsOf(const std::string& text, const ftxui::Decorator& style = ftxui::nothing);
// One word of the whole text, never broken at its blanks: an address.
Word wordOf(const std::string& text, const ftxui::Decorator& style = ftxui::nothing);

// Greedy line filling: each line takes the next words while they fit `width`
// columns, with one blank between words (none before a glued word). A word
// wider than a whole line is split at glyphs, as the last resort.
std::vector<Line> wrapWords(const std::vector<Word>& words, int width);

// Groups of words, such as the items of a dotted row: a group goes on with
// the current line only when it fits there whole; otherwise it starts a new
// line, and wraps inside itself when it is wider than a line.
std::vector<Line> wrapGroups(const std::vector<std::vector<Word>>& groups, int width);

// For items of the given widths: where each line starts, filling lines
// greedily; `gaps[i]` columns separate item i from the one before it on the
// same line. An item wider than the line stands alone on its line.
std::vector<std::size_t> lineStarts(const std::vector<int>& widths, const std::vector<int>& gaps, int width);

ftxui::Element lineElement(const Line& line);
// One element per line, each one row high.
ftxui::Elements lineElements(const std::vector<Line>& lines);
// The text wrapped at `width` columns, one row per line, in `style`.
ftxui::Element paragraph(const std::string& text, int width, const ftxui::Decorator& style = ftxui::nothing);
// `first` in front of the first line and blanks of the same width in front of
// the others: a bullet or an error mark with the text hanging beside it.
ftxui::Elements hangingLines(ftxui::Element first, int firstWidth, const std::vector<Line>& lines);

// Rows and columns an element needs. Exact for the elements these screens are
// built from (texts, boxes, borders, rules); a flexbox or a paragraph would
// only know its height after a layout pass, which is why none is used.
int rowsOf(const ftxui::Element& element);
int columnsOf(const ftxui::Element& element);

}  // namespace ui

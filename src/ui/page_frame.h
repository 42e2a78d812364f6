// The page around every screen of the full-screen interface: a header that
// fits the terminal, the terms line and link, then the screen's content.
#pragma once

#include <string>
#include <vector>

#include <ftxui/dom/elements.hpp>

#include "ui/console_setup.h"
#include "ui/text_tables.h"
#include "ui/theme.h"

namespace ui {

inline constexpr int logoLineCount = 10;
inline constexpr const char* productName = "dravik";

// The domain from its first dot on (".example" of "dravik.example"); empty
// when it has no dot.
std::string domainSuffix(const std::string& domain);

// The block-letter logo: the product name, a gap, and the domain suffix in
// smaller letters (six lines), then a fading reflection in shades (four lines).
std::vector<std::string> logoLines(const std::string& suffix);

// The glyph index where the suffix starts in a logo: the first column with
// ink after a run of at least four blank columns that starts right of the
// middle (the last such one). A column is blank when it is blank in every
// line, so a suffix glyph with ink only low down (the dot) is found too.
// -1 when there is none.
int logoSplitColumn(const std::vector<std::string>& lines);

// The header above the terms line, from the largest to none at all.
enum class Header { logo, spacedTitle, compactTitle, none };

// The content column: at most 72 cells, two in from the left edge.
int columnWidth(int width);
// Rows the page takes above the content with this header: the header and the
// rule under it, the terms sentence and link, and the blank lines between.
int rowsAbove(Header header, const Text& text, const Links& links, int width);
// The largest header that fits the width whole and leaves `contentRows` rows
// for the content; none when no header does.
Header chooseHeader(const Text& text, const Links& links, int width, int height, int contentRows);
// The rows left for the content under the header chosen for `wantedRows`.
int contentRowsLeft(const Text& text, const Links& links, int width, int height, int wantedRows);

// The page around `content`, whose height decides the header. Every text of
// the page is wrapped within the content column.
ftxui::Element pageFrame(const Caps& caps, const Theme& theme, const Text& text, const Links& links, int width,
                         int height, int logoRows, ftxui::Element content);

}  // namespace ui

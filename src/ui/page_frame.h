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

// The glyph index where the suffix starts in a logo's first line: the first
// non-blank after a run of at least four blanks that starts right of the
// middle (the last such one). -1 when there is none.
int logoSplitColumn(const std::string& firstLine);

ftxui::Element pageFrame(const Caps& caps, const Theme& theme, const Text& text, const Links& links, int width,
                         int height, int logoRows, ftxui::Element content);

}  // namespace ui

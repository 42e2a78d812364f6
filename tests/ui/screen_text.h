// Renders an element into a screen of a fixed size and reads it back as text
// and cells, so the view tests can check what the player would see.
#pragma once

#include <string>
#include <vector>

#include <ftxui/dom/elements.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/screen/screen.hpp>

#include "ui/view_elements.h"

namespace screen_text {

struct Cell {
  int x = -1;
  int y = -1;
  bool found() const { return x >= 0; }
};

struct Rendered {
  ftxui::Screen screen;
  std::vector<std::string> rows;  // each row's characters, trailing blanks kept

  const ftxui::Pixel& at(Cell c) const { return screen.PixelAt(c.x, c.y); }
  const ftxui::Pixel& at(int x, int y) const { return screen.PixelAt(x, y); }

  // The first cell where the glyphs of `text` start, reading rows top-down.
  Cell find(const std::string& text) const {
    const std::vector<std::string> glyphs = ui::splitGlyphs(text);
    for (int y = 0; y < screen.dimy(); ++y) {
      for (int x = 0; x + static_cast<int>(glyphs.size()) <= screen.dimx(); ++x) {
        bool match = true;
        for (std::size_t i = 0; i < glyphs.size() && match; ++i) {
          match = screen.PixelAt(x + static_cast<int>(i), y).character == glyphs[i];
        }
        if (match) return {x, y};
      }
    }
    return {};
  }
  bool contains(const std::string& text) const { return find(text).found(); }

  // A row with its trailing blanks removed.
  std::string row(int y) const {
    std::string r = rows[static_cast<std::size_t>(y)];
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  }
  std::string all() const {
    std::string out;
    for (int y = 0; y < screen.dimy(); ++y) out += row(y) + "\n";
    return out;
  }
  // The rows joined into one text, each row trimmed: wrapped sentences read
  // whole again, whatever the column width.
  std::string flow() const {
    std::string out;
    for (int y = 0; y < screen.dimy(); ++y) {
      const std::string r = row(y);
      const std::size_t start = r.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      if (!out.empty()) out += ' ';
      out += r.substr(start);
    }
    return out;
  }
};

inline Rendered render(ftxui::Element element, int width, int height) {
  Rendered r{ftxui::Screen(width, height), {}};
  ftxui::Render(r.screen, element);
  for (int y = 0; y < height; ++y) {
    std::string line;
    for (int x = 0; x < width; ++x) line += r.screen.PixelAt(x, y).character;
    r.rows.push_back(line);
  }
  return r;
}

}  // namespace screen_text

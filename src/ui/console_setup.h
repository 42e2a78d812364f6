// What the interfaces are given about the terminal and the official site.
#pragma once

#include <functional>
#include <string>

namespace ui {

struct Links {
  std::string termsUrl;
  std::string siteUrl;
  std::string domain;
};

struct Caps {
  bool trueColor = false;
  bool color = false;
  bool unicode = false;
  bool animate = false;
};

Links makeLinks(const std::string& domain);

// Reads an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

Caps computeCaps(bool virtualTerminal, bool animationsWanted, const EnvLookup& env);

}  // namespace ui

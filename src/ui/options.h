// The command line of the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/text_tables.h"

inline constexpr const char* usageText =
    "usage: dravik-stub --api <https://host> [--lang es|en] [--no-anim] [--plain] [--no-wait] [--diagnose]\n";
inline constexpr const char* apiUrlError = "--api must be an https:// URL with no path\n";

struct Options {
  std::string apiBase;
  std::optional<Lang> lang;  // empty: follow the Windows display language
  std::string preview;       // accepted and kept, never used
  bool animate = true;
  bool plain = false;
  bool noWait = false;
  bool diagnose = false;
};

// The arguments after the program name; empty on any usage error.
std::optional<Options> parseOptions(const std::vector<std::string>& args, const std::string& defaultApiBase);

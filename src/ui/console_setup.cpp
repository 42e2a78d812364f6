/*
 * Derives the site addresses from a domain and the terminal's capabilities from the
 * virtual-terminal flag and environment; colour, true colour and animation each build on colour.
 */
#include "ui/console_setup.h"

namespace ui {
namespace {

bool setAndNotEmpty(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  // A variable set to an empty string counts as unset.
  return value != nullptr && value[0] != '\0';
}

}  // namespace

// With the domain example.com: example.com/terms, example.com and the bare domain.
Links makeLinks(const std::string& domain) { return Links{"https://" + domain + "/terms", "https://" + domain, domain}; }

Caps computeCaps(bool virtualTerminal, bool animationsWanted, const EnvLookup& env) {
  Caps caps;
  caps.color = virtualTerminal && !setAndNotEmpty(env, "NO_COLOR");
  caps.trueColor = caps.color && !setAndNotEmpty(env, "DRAVIK_COLOR16");
  const char* term = env("TERM");
  caps.unicode = setAndNotEmpty(env, "WT_SESSION") || setAndNotEmpty(env, "ConEmuANSI") ||
                 setAndNotEmpty(env, "MSYSTEM") || (term != nullptr && std::string(term).find("xterm") != std::string::npos);
  caps.animate = caps.color && animationsWanted;
  return caps;
}

}  // namespace ui

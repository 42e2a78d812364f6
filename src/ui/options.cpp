/*
 * Parses the arguments left to right into Options, starting from the given API base. Flags stand
 * alone. --api, --lang and --preview take a value after '=' or from the next argument. Any other
 * word, a missing value, an unknown language or an empty API base gives nullopt.
 */
#include "ui/options.h"

std::optional<Options> parseOptions(const std::vector<std::string>& args, const std::string& defaultApiBase) {
  Options options;
  options.apiBase = defaultApiBase;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--no-anim") {
      options.animate = false;
      continue;
    }
    if (arg == "--no-wait") {
      options.noWait = true;
      continue;
    }
    if (arg == "--plain") {
      options.plain = true;
      continue;
    }
    if (arg == "--diagnose") {
      options.diagnose = true;
      continue;
    }
    // This splits at the first '=', so a value may contain '='. A flag written as "--no-wait=1"
    // lands here and fails as an unknown key.
    std::string key = arg;
    std::string value;
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      key = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else {
      // The next argument is the value, whatever it looks like.
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    if (key == "--api") {
      options.apiBase = value;
    } else if (key == "--lang") {
      options.lang = parseLang(value);
      if (!options.lang) return std::nullopt;
    } else if (key == "--preview") {
      options.preview = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.apiBase.empty()) return std::nullopt;
  return options;
}

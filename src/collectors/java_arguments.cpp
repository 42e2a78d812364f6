#include "collectors/java_arguments.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <memory>
#include <optional>
#include <utility>

#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "rules/name_matching.h"

namespace {

// ---- Arguments.

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool containsAnyMarker(const std::string& lowered) {
  return contains(lowered, "lunar") || contains(lowered, "badlion") || contains(lowered, "minecraft");
}

// JVM options whose value is the argument after them, not the main class.
const char* const jvmValueOptions[] = {
    "-cp",           "-classpath",     "--class-path", "-p",
    "--module-path", "-m",             "--module",     "--add-exports",
    "--add-modules", "--add-opens",    "--add-reads",  "--patch-module",
    "--upgrade-module-path", "--limit-modules",
};

bool isJvmValueOption(const std::string& arg) {
  for (const char* option : jvmValueOptions) {
    if (arg == option) return true;
  }
  return false;
}

const std::string launcherBrandOption = "-Dminecraft.launcher.brand=";

bool equalIgnoringCase(const wchar_t* a, const wchar_t* b, std::size_t count) {
  return CompareStringOrdinal(a, static_cast<int>(count), b, static_cast<int>(count), TRUE) == CSTR_EQUAL;
}

// True when `path` is `folder` itself or lies somewhere below it.
bool liesIn(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty()) return false;
  if (folder.size() == path.size()) return equalIgnoringCase(path.c_str(), folder.c_str(), path.size());
  return folder.size() < path.size() && path[folder.size()] == L'\\' &&
         equalIgnoringCase(path.c_str(), folder.c_str(), folder.size());
}

// Strictly below: a trusted folder itself is no file of the game.
bool liesBelow(const std::wstring& path, const std::wstring& folder) {
  return !folder.empty() && folder.size() < path.size() && path[folder.size()] == L'\\' &&
         equalIgnoringCase(path.c_str(), folder.c_str(), folder.size());
}

const LauncherLocation* locationOf(const std::wstring& finalPath, const std::vector<LauncherLocation>& locations) {
  for (const LauncherLocation& location : locations) {
    if (liesIn(finalPath, location.path)) return &location;
  }
  return nullptr;
}

std::string launcherFromBrand(const std::string& brand) {
  const std::string lowered = asciiLower(brand);
  if (contains(lowered, "lunar")) return "lunar";
  if (contains(lowered, "badlion")) return "badlion";
  if (contains(lowered, "sklauncher") || contains(lowered, "sk-launcher")) return "sklauncher";
  if (contains(lowered, "minecraft-launcher") || lowered == "minecraft") return "official";
  return "other";
}

std::string launcherFromMainClass(const std::string& mainClass) {
  const std::string lowered = asciiLower(mainClass);
  if (startsWith(lowered, "com.moonsworth")) return "lunar";
  if (contains(lowered, "badlion")) return "badlion";
  if (startsWith(lowered, "net.minecraft.")) return "official";
  return "other";
}

// The path of an "-x:path[=options]" argument, e.g. a Java agent's jar.
std::string pathValueOf(const std::string& arg) {
  std::string value = arg.substr(arg.find(':') + 1);
  const std::size_t equals = value.find('=');
  if (equals != std::string::npos) value.resize(equals);
  return value;
}

// The path of an option argument of the form "-x:path[=options]"; empty for
// any other argument.
std::string optionPathOf(const std::string& arg) {
  if (arg.empty() || arg[0] != '-' || !contains(arg, ":")) return std::string();
  return pathValueOf(arg);
}

// Asks Windows once per drive letter for as long as it is kept: one process
// can name the same drive in thousands of arguments.
DosDeviceQuery rememberingDosDeviceQuery() {
  auto known = std::make_shared<std::array<std::optional<std::wstring>, 26>>();
  return [known](wchar_t letter) {
    if (letter < L'A' || letter > L'Z') return dosDeviceTarget(letter);
    std::optional<std::wstring>& target = (*known)[static_cast<std::size_t>(letter - L'A')];
    if (!target) target = dosDeviceTarget(letter);
    return *target;
  };
}

// The final path of a path another process wrote, only when it lies on a
// local drive; `stop` is asked right before the lookup and right after it
// (a lookup given up on at the end of the share has no answer to go by).
std::optional<std::wstring> foreignFinalPath(const std::wstring& path, ForeignPathKind kind,
                                             const FinalPathLookup& lookup, const std::function<bool()>& stop,
                                             bool& stopped) {
  if (kind != ForeignPathKind::localDrive) return std::nullopt;
  if (stop && stop()) {
    stopped = true;
    return std::nullopt;
  }
  std::optional<std::wstring> finalPath = lookup(path, stop);
  if (stop && stop()) {
    stopped = true;
    return std::nullopt;
  }
  return finalPath;
}

bool isInTrustedFolder(const std::wstring& path, ForeignPathKind kind, const std::vector<std::wstring>& trustedFolders,
                       const FinalPathLookup& lookup, const std::function<bool()>& stop, bool& stopped) {
  const std::optional<std::wstring> finalPath = foreignFinalPath(path, kind, lookup, stop, stopped);
  if (!finalPath) return false;
  for (const std::wstring& folder : trustedFolders) {
    if (liesBelow(*finalPath, folder)) return true;
  }
  return false;
}

void addLabelOnce(std::vector<std::string>& labels, const std::string& label) {
  if (label.empty()) return;
  for (const std::string& known : labels) {
    if (known == label) return;
  }
  labels.push_back(label);
}

std::string labelOf(const std::string& path, const DosDeviceQuery& dosDevice) {
  return unopenedPathLabel(classifyForeignPath(toWide(path), dosDevice));
}

// The folder after the first "--gameDir" that has one.
const std::string* gameDirOf(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--gameDir") return &args[i + 1];
  }
  return nullptr;
}

// The text after a "versions" path element, e.g. "1.8.9" in
// ...\.minecraft\versions\1.8.9\natives.
std::string versionFromPath(const std::string& arg) {
  const std::string lowered = asciiLower(arg);
  const std::string marker = "versions";
  std::size_t from = 0;
  for (;;) {
    const std::size_t p = lowered.find(marker, from);
    if (p == std::string::npos) return std::string();
    const std::size_t after = p + marker.size();
    const bool startsElement = p == 0 || lowered[p - 1] == '\\' || lowered[p - 1] == '/';
    const bool endsElement = after < lowered.size() && (lowered[after] == '\\' || lowered[after] == '/');
    if (startsElement && endsElement) {
      const std::size_t begin = after + 1;
      std::size_t end = arg.find_first_of("/\\;", begin);
      if (end == std::string::npos) end = arg.size();
      if (end > begin) return arg.substr(begin, end - begin);
    }
    from = after;
  }
}

}  // namespace

std::string unopenedPathLabel(ForeignPathKind kind) {
  switch (kind) {
    case ForeignPathKind::share:
      return "network share path";
    case ForeignPathKind::pipe:
      return "pipe path";
    case ForeignPathKind::device:
      return "device path";
    default:
      return std::string();
  }
}

std::vector<std::string> unopenedPathLabels(const std::string& executablePath, const std::vector<std::string>& args) {
  const DosDeviceQuery dosDevice = rememberingDosDeviceQuery();
  std::vector<std::string> labels;
  addLabelOnce(labels, labelOf(executablePath, dosDevice));
  if (const std::string* gameDir = gameDirOf(args)) addLabelOnce(labels, labelOf(*gameDir, dosDevice));
  for (const std::string& arg : args) addLabelOnce(labels, labelOf(optionPathOf(arg), dosDevice));
  return labels;
}

bool isMinecraftJava(const std::string& executablePath, const std::vector<std::string>& args) {
  if (containsAnyMarker(asciiLower(executablePath))) return true;
  for (const std::string& arg : args) {
    const std::string lowered = asciiLower(arg);
    if (contains(lowered, "net.minecraft") || contains(lowered, "launchwrapper") || containsAnyMarker(lowered)) {
      return true;
    }
  }
  return false;
}

std::string launcherFromPath(const std::string& text) {
  const std::string lowered = asciiLower(text);
  if (contains(lowered, "lunar")) return "lunar";
  if (contains(lowered, "badlion")) return "badlion";
  if (contains(lowered, "sklauncher") || contains(lowered, "sk-launcher")) return "sklauncher";
  if (contains(lowered, "minecraft")) return "official";
  return std::string();
}

JvmLaunch jvmLaunchOf(const std::vector<std::string>& args) {
  JvmLaunch launch;
  // After "-m <module>" the JVM runs that module's main class: what follows
  // is the program's, and is read as the game's, though the main class text
  // is still looked for after it.
  bool moduleRuns = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-jar") {
      launch.mainAt = i + 1;
      if (!moduleRuns && i + 1 < args.size()) launch.optionValues.push_back(i + 1);
      return launch;
    }
    // An empty argument ends the search with an empty main class.
    if (arg.empty() || arg[0] != '-') {
      launch.mainAt = i;
      return launch;
    }
    if (!isJvmValueOption(arg) || i + 1 >= args.size()) continue;
    ++i;
    if (!moduleRuns) launch.optionValues.push_back(i);
    if (arg == "-m" || arg == "--module") moduleRuns = true;
  }
  launch.mainAt = args.size();
  return launch;
}

std::string mainClassOf(const std::vector<std::string>& args) {
  const std::size_t at = jvmLaunchOf(args).mainAt;
  return at < args.size() ? args[at] : std::string();
}

std::string gameVersionOf(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--version") return args[i + 1];
  }
  for (const std::string& arg : args) {
    std::string version = versionFromPath(arg);
    if (!version.empty()) return version;
  }
  return std::string();
}

JvmArgMatcher jvmArgMatcherOf(const rules::RuleSet& ruleSet, std::uint64_t cap) {
  JvmArgMatcher matcher;
  matcher.cap = cap;
  for (const rules::Rule& rule : ruleSet.rules) {
    if (rule.type != "jvm_arg") continue;
    matcher.entries.push_back(JvmArgMatcher::Entry{asciiLower(rule.pattern), rule.id, rule.title, rule.severity, 0});
  }
  return matcher;
}

std::optional<std::wstring> finalPathHere(const std::wstring& path, const std::function<bool()>&) {
  return finalPathOf(path);
}

std::vector<JvmArgMatch> matchJvmArgs(JvmArgMatcher& matcher, const std::vector<std::string>& args,
                                      const std::vector<std::wstring>& trustedFolders,
                                      const std::function<bool()>& stop, bool& stopped,
                                      const FinalPathLookup& lookup, const std::function<void(JvmArgMatch&&)>& found) {
  const DosDeviceQuery dosDevice = rememberingDosDeviceQuery();
  std::vector<JvmArgMatch> matches;
  std::vector<JvmArgMatcher::Entry*> matching;
  for (const std::string& arg : args) {
    // The player writes the arguments: the deadline is asked for each one.
    if (stop && stop()) {
      stopped = true;
      break;
    }
    const std::string lowered = asciiLower(arg);
    matching.clear();
    for (JvmArgMatcher::Entry& entry : matcher.entries) {
      if (lowered.find(entry.loweredPattern) != std::string::npos) matching.push_back(&entry);
    }
    // The rules decide first, so only an argument that some rule would
    // report costs a final-path lookup.
    if (matching.empty()) continue;
    // Nor one whose every rule is already full: it could report nothing.
    if (std::all_of(matching.begin(), matching.end(),
                    [&matcher](const JvmArgMatcher::Entry* entry) { return entry->hits >= matcher.cap; })) {
      matcher.capped = true;
      continue;
    }
    const std::wstring path = toWide(optionPathOf(arg));
    const ForeignPathKind kind = classifyForeignPath(path, dosDevice);
    // The game's own agents and libraries are no sign of tampering. A path
    // whose lookup the stop cut off is not known to lie in one: the player
    // could hold the lookup up to hide the argument, so it is reported, and
    // the list ends after it.
    if (isInTrustedFolder(path, kind, trustedFolders, lookup, stop, stopped)) continue;
    const std::string notOpened = unopenedPathLabel(kind);
    for (JvmArgMatcher::Entry* entry : matching) {
      if (entry->hits >= matcher.cap) {
        matcher.capped = true;
        continue;
      }
      ++entry->hits;
      JvmArgMatch match{entry->ruleId, entry->title, entry->severity, arg, notOpened};
      if (found) {
        found(std::move(match));
      } else {
        matches.push_back(std::move(match));
      }
    }
    if (stopped) break;
  }
  return matches;
}

std::vector<JvmArgMatch> matchJvmArgs(const rules::RuleSet& ruleSet, const std::vector<std::string>& args,
                                      const std::vector<std::wstring>& trustedFolders) {
  JvmArgMatcher matcher = jvmArgMatcherOf(ruleSet, rules::ruleHitCap);
  bool stopped = false;
  return matchJvmArgs(matcher, args, trustedFolders, nullptr, stopped);
}

LauncherAttribution attributeLauncher(const std::wstring& executablePath, const std::vector<std::string>& args,
                                      const std::vector<LauncherLocation>& locations, const FinalPathLookup& lookup,
                                      const std::function<bool()>& stop) {
  LauncherAttribution result;
  result.version = gameVersionOf(args);

  const DosDeviceQuery dosDevice = rememberingDosDeviceQuery();
  // A stop only means that a folder clue no longer applies: the brand and
  // the main class are read from the arguments alone.
  bool stopped = false;
  if (!executablePath.empty()) {
    const ForeignPathKind kind = classifyForeignPath(executablePath, dosDevice);
    if (const std::optional<std::wstring> finalPath = foreignFinalPath(executablePath, kind, lookup, stop, stopped)) {
      if (const LauncherLocation* location = locationOf(*finalPath, locations)) {
        result.launcher = location->launcher;
        result.via = "exe_path";
        return result;
      }
    }
  }

  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--gameDir") continue;
    const std::string& folder = args[i + 1];
    if (!folder.empty()) {
      const std::wstring path = toWide(folder);
      const ForeignPathKind kind = classifyForeignPath(path, dosDevice);
      if (const std::optional<std::wstring> finalPath = foreignFinalPath(path, kind, lookup, stop, stopped)) {
        if (const LauncherLocation* location = locationOf(*finalPath, locations)) {
          result.launcher = location->launcher;
          result.via = "game_dir";
          return result;
        }
      }
    }
    break;  // only the first game folder counts
  }

  for (const std::string& arg : args) {
    if (arg.size() > launcherBrandOption.size() && startsWith(arg, launcherBrandOption)) {
      result.launcher = launcherFromBrand(arg.substr(launcherBrandOption.size()));
      result.via = "game_dir";
      return result;
    }
  }

  const std::string mainClass = mainClassOf(args);
  if (!mainClass.empty()) {
    result.launcher = launcherFromMainClass(mainClass);
    result.via = "main_class";
  }
  return result;
}

void appendFinalPath(std::vector<std::wstring>& folders, const std::wstring& path) {
  if (path.empty()) return;
  if (std::optional<std::wstring> finalPath = finalPathOf(path)) folders.push_back(std::move(*finalPath));
}

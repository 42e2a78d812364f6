#include "collectors/java_arguments.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"

namespace {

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

bool isInTrustedFolder(const std::string& arg, const std::vector<std::wstring>& trustedFolders) {
  if (arg.empty() || arg[0] != '-' || !contains(arg, ":")) return false;
  const std::string value = pathValueOf(arg);
  if (value.empty()) return false;
  const std::optional<std::wstring> finalPath = finalPathOf(toWide(value));
  if (!finalPath) return false;
  for (const std::wstring& folder : trustedFolders) {
    if (liesBelow(*finalPath, folder)) return true;
  }
  return false;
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

std::string mainClassOf(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-jar") return i + 1 < args.size() ? args[i + 1] : std::string();
    if (arg.empty()) return std::string();
    if (arg[0] != '-') return arg;
    if (isJvmValueOption(arg)) ++i;
  }
  return std::string();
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

std::vector<JvmArgMatch> matchJvmArgs(const rules::RuleSet& ruleSet, const std::vector<std::string>& args,
                                      const std::vector<std::wstring>& trustedFolders) {
  std::vector<std::pair<const rules::Rule*, std::string>> patterns;
  for (const rules::Rule& rule : ruleSet.rules) {
    if (rule.type == "jvm_arg") patterns.emplace_back(&rule, asciiLower(rule.pattern));
  }
  std::vector<JvmArgMatch> matches;
  for (const std::string& arg : args) {
    // The game's own agents and libraries are no sign of tampering.
    if (isInTrustedFolder(arg, trustedFolders)) continue;
    const std::string lowered = asciiLower(arg);
    for (const auto& pattern : patterns) {
      if (lowered.find(pattern.second) == std::string::npos) continue;
      const rules::Rule& rule = *pattern.first;
      matches.push_back(JvmArgMatch{rule.id, rule.title, rule.severity, arg});
    }
  }
  return matches;
}

LauncherAttribution attributeLauncher(const std::wstring& executablePath, const std::vector<std::string>& args,
                                      const std::vector<LauncherLocation>& locations) {
  LauncherAttribution result;
  result.version = gameVersionOf(args);

  if (!executablePath.empty()) {
    if (const std::optional<std::wstring> finalPath = finalPathOf(executablePath)) {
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
      if (const std::optional<std::wstring> finalPath = finalPathOf(toWide(folder))) {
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

// What a Java process's executable path and arguments say about it: whether
// it is the game, its main class and version, which launcher started it and
// which "jvm_arg" rules its arguments match. Pure apart from final-path
// lookups, which decide folder containment.
#pragma once

#include <string>
#include <vector>

#include "rules/rule_set.h"

// An installed launcher's folder. `path` is a final path in the \\?\ form.
struct LauncherLocation {
  std::wstring path;
  std::string launcher;  // "lunar", "badlion", "sklauncher", "official", ...
};

struct LauncherAttribution {
  std::string launcher = "unknown";
  std::string version;
  // The clue that decided: "exe_path", "game_dir", "main_class" or "unknown".
  // A launcher brand option also counts as "game_dir".
  std::string via = "unknown";
};

struct JvmArgMatch {
  std::string ruleId;
  std::string title;
  std::string severity;
  std::string argument;  // as examined, after masking
};

// True when the executable path or any argument names the game or one of the
// launchers that run it.
bool isMinecraftJava(const std::string& executablePath, const std::vector<std::string>& args);
// Launcher kind named by a path or name; empty when it names none.
std::string launcherFromPath(const std::string& text);
// The class or jar the JVM is asked to run; empty when none is given.
std::string mainClassOf(const std::vector<std::string>& args);
// From "--version <v>", else from a ".../versions/<v>/..." path element.
std::string gameVersionOf(const std::vector<std::string>& args);
// Every (argument, "jvm_arg" rule) pair whose lowered pattern the lowered
// argument contains, in argument then rule order. An "-x:path" argument
// naming a file inside a trusted folder is never examined.
std::vector<JvmArgMatch> matchJvmArgs(const rules::RuleSet& ruleSet, const std::vector<std::string>& args,
                                      const std::vector<std::wstring>& trustedFolders);
// Launcher from the executable's folder, the game folder, the launcher brand
// option or the main class, the first clue that applies deciding.
LauncherAttribution attributeLauncher(const std::wstring& executablePath, const std::vector<std::string>& args,
                                      const std::vector<LauncherLocation>& locations);
// Appends the final path of `path` when it has one.
void appendFinalPath(std::vector<std::wstring>& folders, const std::wstring& path);

// What a Java process's executable path and arguments say about it: whether
// it is the game, its main class and version, which launcher started it and
// which "jvm_arg" rules its arguments match. Pure apart from final-path
// lookups, which decide folder containment.
//
// Every path in them was written by another process, so it is classified
// before anything is opened: only an absolute path on a local drive letter is
// ever resolved. A relative path is relative to the other process's working
// directory, which this program cannot know (reading it from that process
// would only give another text the player controls), so it is never resolved
// against ours either: it only means that a clue does not apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/path_kinds.h"
#include "rules/rule_set.h"

// Looks up the final path of a path on a local drive, waiting no longer
// than `stop` allows: none when it has none, or when it was not had in time
// (a link on the way may lead to a share that never answers).
using FinalPathLookup =
    std::function<std::optional<std::wstring>(const std::wstring& path, const std::function<bool()>& stop)>;
// finalPathOf on the calling thread, which waits for it whatever `stop` says.
std::optional<std::wstring> finalPathHere(const std::wstring& path, const std::function<bool()>& stop);

// How a path that is not opened is reported: "network share path", "pipe
// path" or "device path"; empty for the other kinds, which are not reported.
std::string unopenedPathLabel(ForeignPathKind kind);
// The labels of the share, pipe and device paths among a Java process's
// executable path, first "--gameDir" folder and "-x:path" arguments, each once,
// in order of first appearance.
std::vector<std::string> unopenedPathLabels(const std::string& executablePath, const std::vector<std::string>& args);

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
  // unopenedPathLabel of the argument's "-x:path" value, when it names a
  // share, a pipe or a device; empty otherwise.
  std::string pathNotOpened;
};

// The "jvm_arg" rules of one phase, each with its count of matches: a rule
// records at most `cap` matches over every process of the phase, so one
// process with thousands of arguments cannot flood the upload.
struct JvmArgMatcher {
  struct Entry {
    std::string loweredPattern;
    std::string ruleId;
    std::string title;
    std::string severity;
    std::uint64_t hits = 0;
  };
  std::vector<Entry> entries;
  std::uint64_t cap = 0;
  bool capped = false;  // a match was dropped at the cap; never cleared
};

// True when the executable path or any argument names the game or one of the
// launchers that run it.
bool isMinecraftJava(const std::string& executablePath, const std::vector<std::string>& args);
// Launcher kind named by a path or name; empty when it names none.
std::string launcherFromPath(const std::string& text);
// How the JVM reads the start of its arguments: the position of the class
// or jar it is asked to run (`args.size()` when none is given) and, up to
// it, the positions of the values of its own options ("-cp <path>",
// "-p <path>", the jar of "-jar <jar>"), which are never options of the
// game, whatever they look like. Once "-m <module>" names what runs, later
// arguments are the program's and are not listed.
struct JvmLaunch {
  std::size_t mainAt = 0;
  std::vector<std::size_t> optionValues;  // ascending
};
JvmLaunch jvmLaunchOf(const std::vector<std::string>& args);
// The class or jar the JVM is asked to run; empty when none is given.
std::string mainClassOf(const std::vector<std::string>& args);
// From "--version <v>", else from a ".../versions/<v>/..." path element.
std::string gameVersionOf(const std::vector<std::string>& args);
// The "jvm_arg" rules of a rule set, in document order, with their counts at 0.
JvmArgMatcher jvmArgMatcherOf(const rules::RuleSet& ruleSet, std::uint64_t cap);
// Every (argument, "jvm_arg" rule) pair whose lowered pattern the lowered
// argument contains, in argument then rule order, while the rule is under its
// cap. An "-x:path" argument naming a file inside a trusted folder is never
// examined. No lookup is made for an argument whose matching rules are all
// at their cap (`capped` is set instead). `stop` is asked before each
// argument and before and after each final-path lookup (made by `lookup`);
// once it answers true, `stopped` is set and the arguments after it are not
// examined (one whose lookup it cut off is reported: its path is not known
// to be trusted). `found` (when set) is given each match the moment it
// is made, and the returned list is then empty.
std::vector<JvmArgMatch> matchJvmArgs(JvmArgMatcher& matcher, const std::vector<std::string>& args,
                                      const std::vector<std::wstring>& trustedFolders,
                                      const std::function<bool()>& stop, bool& stopped,
                                      const FinalPathLookup& lookup = finalPathHere,
                                      const std::function<void(JvmArgMatch&&)>& found = {});
// The same for one argument list alone, with the per-rule cap of name rules.
std::vector<JvmArgMatch> matchJvmArgs(const rules::RuleSet& ruleSet, const std::vector<std::string>& args,
                                      const std::vector<std::wstring>& trustedFolders);
// Launcher from the executable's folder, the game folder, the launcher brand
// option or the main class, the first clue that applies deciding. The two
// folder clues apply only to paths on a local drive, and only when `lookup`
// has their final paths before `stop` answers true.
LauncherAttribution attributeLauncher(const std::wstring& executablePath, const std::vector<std::string>& args,
                                      const std::vector<LauncherLocation>& locations,
                                      const FinalPathLookup& lookup = finalPathHere,
                                      const std::function<bool()>& stop = {});
// Appends the final path of `path` when it has one.
void appendFinalPath(std::vector<std::wstring>& folders, const std::wstring& path);

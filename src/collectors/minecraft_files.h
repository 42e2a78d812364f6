// The pieces of the Minecraft-files phase: the installed launchers, then the
// versions, mods, resource packs and launcher profiles of each game folder,
// with version and mod jars checked against the "sha256" rules.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/launchers.h"
#include "collectors/phases.h"
#include "foundation/finding.h"
#include "rules/rule_set.h"

// Profiles files larger than this are not read (an error finding says so).
inline constexpr std::uint64_t launcherProfilesReadLimit = 8388608;  // 8 MiB
// Most entries each per-entry list of one game folder reports: versions, mods,
// resource packs and launcher profiles. One folder or file a player fills
// with millions of entries would otherwise push every later finding out of
// the upload; past the cap the list is cut and the phase notes it once
// ("minecraft files mods capped", ...). Jars past the cap are still hashed.
inline constexpr std::size_t minecraftListCap = 1000;

// One "sha256" rule. The pattern is kept as written: digests are lowercase,
// so a pattern in upper case never matches.
struct HashRule {
  std::string sha256;
  std::string ruleId;
  std::string title;
  std::string severity;
};

// What the hash step needs for every jar file of one phase.
struct HashMatchContext {
  const std::vector<HashRule>& hashRules;
  const StopPredicate& stop;
  // Where findings go; the phase points it at one part of a game folder's
  // findings at a time.
  std::vector<Finding>* findings;
  // Matches recorded per hash rule (same order): like a name rule, each
  // records at most rules::ruleHitCap in the phase.
  std::vector<std::uint64_t> ruleHits = {};
  // A match was dropped at the cap, or a jar went unhashed because every
  // rule had reached it; never cleared.
  bool matchesCapped = false;
};

// The profiles of a launcher_profiles.json text.
struct LauncherProfiles {
  bool parsed = false;               // the text is one JSON value
  bool tooManyValues = false;        // refused for holding more values than the JSON reader takes
  std::vector<std::string> details;  // one per profile, in document order, up to the cap
  bool capped = false;               // there were more profiles than the cap
  bool stopped = false;              // the stop predicate ended the list early
};

// The game folders of the official launcher, Lunar Client and Badlion Client,
// in that order, under the known folders; a folder Windows cannot name is an
// empty entry.
std::vector<std::wstring> minecraftRoots();
// The "sha256" rules of a rule set, in document order.
std::vector<HashRule> hashRulesOf(const rules::RuleSet& ruleSet);

// The first finding of the phase: every launcher hit, or "none".
Finding launchersFinding(const std::vector<LauncherHit>& hits);
// "<prefix> <name> <size> bytes modified <time>[ created <time>]"; the
// creation time only when it is known (not zero).
std::string fileDetailText(const std::string& prefix, const std::string& name, std::uint64_t sizeBytes,
                           const FILETIME& lastWrite, const FILETIME& creation);
// True when `path` is a folder that is there itself and may be listed (the
// mods, versions and resource packs folders): false when it is missing, a
// file, a link (junction, symbolic link) that names another place, maybe a
// share or a pipe, or a folder whose listing lives in the cloud.
bool isOwnFolder(const std::wstring& path);
// True for a name of more than three characters ending in ".jar", the
// letters in any case.
bool isJarName(const std::wstring& fileName);
// One detail per profile of a launcher_profiles.json text, in document order,
// at most `cap`; none when the text is not JSON or has no "profiles" object.
// `stop` (when set) is asked before each profile.
LauncherProfiles launcherProfiles(const std::string& text, std::size_t cap, const StopPredicate& stop = {});
// The review finding of a profiles file that exists but gives no profiles:
// "launcher profiles <problem> for <path>".
Finding profilesErrorFinding(const std::wstring& path, const std::string& problem);

// The finding of a file whose digest equals one hash rule.
Finding hashMatchFinding(const HashRule& rule, const std::string& digest, const std::wstring& fullPath,
                         const std::wstring& fileName, std::uint64_t sizeBytes, const FILETIME& lastWrite,
                         const FILETIME& creation);
// Hashes one file and appends a finding per equal rule that is under its
// cap. Nothing is read when there is no hash rule or every rule is at its
// cap, when the listing's `attributes` and `reparseTag` make it no plain
// file for walkEntryOf (a link), or when they mark a cloud placeholder; the
// caller has asked the stop predicate for this file.
void minecraftHashMatch(HashMatchContext& context, const std::wstring& fullPath, const std::wstring& fileName,
                        std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation,
                        std::uint32_t attributes, std::uint32_t reparseTag);

// The finding of a game folder that exists but cannot be listed.
Finding unlistableRootFinding(const std::wstring& root, std::uint32_t code);
// Reports the game folders, in order, into `context.findings`; a folder that
// is not an existing directory is skipped silently. Every folder's versions
// (by name), mods (hashed), resource packs and profiles are read first, and
// only then the jars of the version folders are hashed, so a version folder
// full of jars cannot use up the time before a mod is checked. The findings
// of each folder still come in the order versions, their jars' matches,
// mods with their matches, resource packs, profiles.
// The stop predicate is asked before each folder, before each entry listed
// in the versions, mods and resource packs folders and in a version folder
// (skipped entries included), before the profiles and before each profile.
// A version folder that is a link is reported but not listed; a versions,
// mods or resource packs folder that is a link is not listed at all.
// False when it ended the phase: the note has then been added, no later part
// was looked at, and what was found before is kept.
bool collectGameFolders(const std::vector<std::wstring>& roots, HashMatchContext& context, PhaseResult& result);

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

// Profiles files larger than this are not read.
inline constexpr std::uint64_t launcherProfilesReadLimit = 8388608;  // 8 MiB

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
  std::vector<Finding>& findings;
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
// True for a name of more than three characters ending in ".jar", the
// letters in any case.
bool isJarName(const std::wstring& fileName);
// One detail per profile of a launcher_profiles.json text, in document order;
// none when the text is not JSON or has no "profiles" object.
std::vector<std::string> launcherProfileDetails(const std::string& text);

// The findings of a file whose digest equals hash rules, one per equal rule.
std::vector<Finding> hashMatchFindings(const std::vector<HashRule>& hashRules, const std::string& digest,
                                       const std::wstring& fullPath, const std::wstring& fileName,
                                       std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation);
// Hashes one file and appends a finding per equal rule. Nothing is read when
// there is no hash rule; the hash is skipped once the stop predicate is true.
void minecraftHashMatch(HashMatchContext& context, const std::wstring& fullPath, const std::wstring& fileName,
                        std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation);

// The finding of a game folder that exists but cannot be listed.
Finding unlistableRootFinding(const std::wstring& root, std::uint32_t code);
// Reports one game folder; a folder that is not an existing directory is
// skipped silently. False when the stop predicate ended the phase: the note
// has then been added and no later folder may be looked at.
bool collectMinecraftRoot(const std::wstring& root, HashMatchContext& context, PhaseResult& result);

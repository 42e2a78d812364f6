// The pieces of the Minecraft-files phase: the installed launchers, then the
// versions, mods, resource packs and launcher profiles of each game folder,
// with version and mod jars checked against the "sha256" rules.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/launchers.h"
#include "collectors/phases.h"
#include "foundation/finding.h"
#include "foundation/memory_budget.h"
#include "rules/rule_set.h"

// Profiles files larger than this are not read (an error finding says so).
inline constexpr std::uint64_t launcherProfilesReadLimit = budget::launcherProfilesFileBytes;  // 8 MiB
// Most entries each per-entry list of one game folder reports: versions, mods
// and resource packs. One folder a player fills with millions of entries
// would otherwise push every later finding out of the upload and past the
// scan's memory; past the cap the list is cut and the phase notes it once
// ("minecraft files mods capped", ...). Jars past the cap (mods, and the
// jars of version folders past it) are still hashed while the source's
// share lasts, and their matches kept.
inline constexpr std::size_t minecraftListCap = budget::minecraftList;
// Most profiles reported of one launcher_profiles.json ("minecraft files
// profiles capped" past it): each may carry a detail of 4 KiB.
inline constexpr std::size_t launcherProfilesCap = budget::launcherProfiles;
// Most JSON values a profiles file may hold to be read: within its 8 MiB, a
// file of small values would cost some 80 MiB as it is parsed.
inline constexpr std::uint64_t launcherProfileValuesCap = budget::launcherProfileValues;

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
  // The phase's list: each match goes in the moment it is made, so a failure
  // later in the phase cannot take it away.
  std::vector<Finding>& findings;
  // Matches recorded per hash rule (same order): like a name rule, each
  // records at most rules::ruleHitCap in the phase.
  std::vector<std::uint64_t> ruleHits = {};
  // A match was dropped at the cap, or a jar went unhashed because every
  // rule had reached it; never cleared.
  bool matchesCapped = false;
  // A call on a file or folder of the phase (a jar's open, a listing's, a
  // lookup) was not answered in time: the player can hold one up without
  // bound. What it was for is left out, the source goes on, and the phase
  // says it is incomplete. Never cleared.
  bool notInTime = false;
};

// What reading the profiles of a launcher_profiles.json text came to.
struct LauncherProfiles {
  bool parsed = false;         // the text is one JSON value
  bool tooManyValues = false;  // refused for holding more values than the JSON reader takes
  std::size_t count = 0;       // profiles handed over
  bool capped = false;         // there were more profiles than the cap
  bool stopped = false;        // the stop predicate ended the list early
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
// share or a pipe, or a folder whose listing lives in the cloud. None when
// the lookup (made on a worker) was not answered while `stop` allowed.
std::optional<bool> isOwnFolder(const std::wstring& path, const std::function<bool()>& stop = {});
// True for a name of more than three characters ending in ".jar", the
// letters in any case.
bool isJarName(const std::wstring& fileName);
// Hands `add` one detail per profile of a launcher_profiles.json text, in
// document order, each as soon as it is made, at most `cap`; none when the
// text is not JSON (or holds more than launcherProfileValuesCap values) or
// has no "profiles" object. `stop` (when set) is asked before each profile.
LauncherProfiles launcherProfiles(const std::string& text, std::size_t cap, const StopPredicate& stop,
                                  const std::function<void(std::string detail)>& add);
// The review finding of a profiles file that exists but gives no profiles:
// "launcher profiles <problem> for <path>".
Finding profilesErrorFinding(const std::wstring& path, const std::string& problem);

// The finding of a file whose digest equals one hash rule; its evidence
// path is cut to matchedPathBytes, as the detail is to 4096 bytes.
Finding hashMatchFinding(const HashRule& rule, const std::string& digest, const std::wstring& fullPath,
                         const std::wstring& fileName, std::uint64_t sizeBytes, const FILETIME& lastWrite,
                         const FILETIME& creation);
// Hashes one file and appends a finding per equal rule that is under its
// cap. Nothing is read when there is no hash rule or every rule is at its
// cap, when the listing's `attributes` and `reparseTag` make it no plain
// file for walkEntryOf (a link), or when they mark a cloud placeholder; the
// caller has asked the stop predicate for this file. The file is opened on a
// worker and waited for while `stop` allows: one not opened in time is not
// hashed and sets the context's notInTime.
void minecraftHashMatch(HashMatchContext& context, const std::wstring& fullPath, const std::wstring& fileName,
                        std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation,
                        std::uint32_t attributes, std::uint32_t reparseTag, const StopPredicate& stop = {});

// The positions of `sizes` from the smallest size to the largest, equal
// sizes in their order.
std::vector<std::size_t> smallestFirst(const std::vector<std::size_t>& sizes);

// The finding of a game folder that exists but cannot be listed.
Finding unlistableRootFinding(const std::wstring& root, std::uint32_t code);
// The finding of a game folder whose final place is not on a local disk (a
// link or a redirection to a share): it is not listed.
Finding notLocalRootFinding(const std::wstring& root);

// The launcher detection as the phase runs it (detectLaunchers; tests pass
// their own): one source of the phase, itself cut into sources.
using LauncherDetector =
    std::function<LauncherDetection(const StopPredicate& stop, SteadyTime end, std::function<SteadyTime()> now)>;

// Reads every source of the phase into `context.findings`, each finding the
// moment it is made. The game folders among `roots` are those that are
// existing directories (others are skipped silently); one that cannot be
// listed, or that leads (through a junction, a link or a redirection) to a
// place that is not on a local disk, gives its review finding and nothing
// more. A game folder may be a junction to another local folder. Every file
// and folder call is made on a worker and waited for while the source's stop
// allows, at most heldCallLimit: one not answered in time leaves out what it
// was for, the source goes on, and the phase gets its "minecraft files" note. The sources come in two
// parts of the phase's time, each cut by the share rule (shareSources):
//   1. the mods of each game folder (hashed), where a hash rule most often
//      matches, so they run first and together have half the time at least;
//      the folders whose mods folder holds fewest entries (as a look at its
//      first 64 tells) go first, so a flooded one has what they leave;
//   2. the versions of each game folder with their jars (hashed), then the
//      launcher detection (three sources of its own), then the resource
//      packs of each game folder, then the profiles of each.
// Every source asks its stop before each entry listed (skipped entries
// included) and before each profile; a source stopped by its share keeps
// what it found and the next one still runs, while the phase's `stop` ends
// every source. The launchers summary comes after the versions, and is there
// also when the detection never ran. Any source cut short adds the note
// "minecraft files". `shareEnd` is the end of the phase's share; `now` the
// clock (empty: the steady clock).
void readMinecraftSources(const std::vector<std::wstring>& roots, const LauncherDetector& detect,
                          HashMatchContext& context, PhaseResult& result, const StopPredicate& stop,
                          SteadyTime shareEnd = noShareEnd, std::function<SteadyTime()> now = {});

// One memory bound for a whole scan, whatever the player plants: 256 MiB.
//
// Every cap on what the scan keeps comes from here, beside the most bytes
// one entry of each kind can take (its slot in its list included, its texts
// at their longest and in three-byte UTF-8 characters, each block weighed as
// the 64-bit Windows heap lays it out). The collector tests build each kind
// with the program's own builders from the longest inputs and weigh it
// against these; the owners of the other bounds (buffers, the folder map,
// requests) check their own constants against their allowances here with a
// static_assert. So the sums below are the program's, and the static_assert
// at the end fails the build when a cap or an entry grows past the bound.
//
// What a scan keeps grows with the rule set: every matcher keeps at most
// ruleHits matches of each of its rules, so the bound holds for a rule set
// of a given size, `budgetRules` below; each rule past it adds at most what
// `mostAddedBy` gives for its type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/finding.h"
#include "foundation/json.h"

namespace budget {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;
inline constexpr std::uint64_t scanLimit = 256 * MiB;

// ---- Caps: what one list may hold ------------------------------------------

// Matches each rule records in one phase (and in rule application).
inline constexpr std::size_t ruleHits = 100;
// Plain entries of the processes and Recent lists; past them only the
// entries a rule will report are kept (ruleHits a rule). A busy computer
// runs a few hundred processes and keeps some hundreds of Recent entries.
inline constexpr std::size_t processes = 1000;
inline constexpr std::size_t recentFiles = 2000;
// Versions, mods and resource packs of each game folder: a large modpack
// has some hundreds of mods; jars past the cap are still hashed.
inline constexpr std::size_t minecraftList = 1000;
// Profiles of each launcher_profiles.json (a launcher keeps one per
// installation, a few dozen at most), and the most JSON values such a file
// may hold to be read at all: each value costs up to jsonValueBytes while
// it is parsed, so the 8 MiB a file may have is not what bounds that.
inline constexpr std::size_t launcherProfiles = 200;
inline constexpr std::uint64_t launcherProfileValues = 65536;
inline constexpr std::uint64_t launcherProfilesFileBytes = 8 * MiB;
// Devices kept of each USB source (storage, all USB).
inline constexpr std::size_t usbDevices = 1000;
inline constexpr std::size_t usbSources = 2;
// Java processes listed, and WMI rows kept (as many again past them when a
// rule names their command line); window titles kept with their text, and
// processes with a game title kept at all.
inline constexpr std::size_t javaProcesses = 100;
inline constexpr std::size_t wmiRows = javaProcesses;
inline constexpr std::size_t wmiRowsKept = 2 * wmiRows;
inline constexpr std::size_t wmiRowsAhead = 8;  // read by the query's thread, not yet taken
inline constexpr std::size_t windowTitles = 1024;
inline constexpr std::size_t windowTitlePids = 65536;
// Files the scan's hash memo remembers.
inline constexpr std::size_t hashMemoFiles = 65536;
// The system-files phase's map of one volume's folders: about 1.15 million
// folders of the names Windows drives have (29 bytes each), twice a large
// volume's. Past it every file is still matched; a match below a folder not
// kept has a partial path.
inline constexpr std::uint64_t folderMapBytes = 32 * MiB;

// Game folders the Minecraft phase reads, and the summary and error
// findings a scan can make besides its lists (per drive: two of the system
// files, three of the recycle bin, for 26 drive letters; a few per phase).
inline constexpr std::size_t gameFolders = 3;
inline constexpr std::size_t otherFindings = 192;

// ---- What the budget assumes of the rule set -------------------------------

// A rule's id and title at most this long (its severity one of the short
// words): every match copies them. The rule set is the server's, signed.
inline constexpr std::size_t ruleIdBytes = 64;
inline constexpr std::size_t ruleTitleBytes = 192;

// ---- Worst bytes of one entry, in its list ---------------------------------

inline constexpr std::uint64_t processFindingBytes = 5800;
inline constexpr std::uint64_t recentFindingBytes = 5000;
inline constexpr std::uint64_t processRuleFindingBytes = 5300;  // rule application
inline constexpr std::uint64_t recentRuleFindingBytes = 4800;   // rule application, with the evidence
inline constexpr std::uint64_t minecraftEntryFindingBytes = 1800;  // version, mod, resource pack
inline constexpr std::uint64_t profileFindingBytes = 5000;
inline constexpr std::uint64_t hashMatchFindingBytes = 7400;
inline constexpr std::uint64_t javaProcessFindingBytes = 5300;
inline constexpr std::uint64_t jvmArgFindingBytes = 5300;
inline constexpr std::uint64_t executionHitFindingBytes = 6700;
inline constexpr std::uint64_t recycleHitFindingBytes = 3700;
inline constexpr std::uint64_t fileHitFindingBytes = 7300;  // temporary and system files
inline constexpr std::uint64_t usbDeviceFindingBytes = 3200;
inline constexpr std::uint64_t otherFindingBytes = 9100;  // a detail and an error of 4096 bytes
// A system-files match waiting for its path until its volume is read.
inline constexpr std::uint64_t pendingMatchBytes = 1200;
// One file the hash memo remembers; one WMI row (a command line and a path
// of 32,767 characters); one process's window title with its text, and one
// kept without it.
inline constexpr std::uint64_t hashMemoFileBytes = 144;
inline constexpr std::uint64_t wmiRowBytes = 132 * KiB;
inline constexpr std::uint64_t windowTitleBytes = 3200;
inline constexpr std::uint64_t untitledWindowBytes = 80;
// One JSON value while a document is parsed, at the worst shape (members
// of many small objects, with keys that just miss the short-string room).
inline constexpr std::uint64_t jsonValueBytes = 320;
// The pointer to each finding the upload orders, and its sorting room.
inline constexpr std::uint64_t uploadOrderBytes = 16;

// ---- Allowances the owners of the bounds check their constants against ------

// The process itself, idle: code, the C and Windows libraries, the console
// and the full-screen interface (30-35 MiB under Wine, less on Windows).
inline constexpr std::uint64_t processBaseBytes = 40 * MiB;
// The rules as parsed and the matchers each phase copies from them: the
// document is at most 1 MiB, each rule's texts are copied by a few matchers.
inline constexpr std::uint64_t ruleSetBytes = 2 * MiB;
inline constexpr std::uint64_t bytesPerRuleHeld = 2 * KiB;
// Workers given up on while blocked in a call the player holds up: each
// keeps its thread and what its call holds (at most some WMI rows read
// ahead) until the call returns.
inline constexpr std::size_t blockedWorkers = 4;
inline constexpr std::uint64_t blockedWorkerBytes = 2 * MiB;
// The requests alive at once: the one running, those given up on before
// their answer came and those left reading a trickling answer, each with its
// body (at most one batch) and its answer.
inline constexpr std::uint64_t requestsBytes = 8 * MiB;
// The folder map's marks, its late map with the room sorting it takes, and
// the enumeration's buffer, on top of folderMapBytes.
inline constexpr std::uint64_t folderMapExtraBytes = folderMapBytes / 6 + 7 * MiB;
// A folder walk: one listing batch for each level it may hold open, and its
// path. A drive walked instead of enumerated takes less than the map.
inline constexpr std::uint64_t walkBytes = 5 * MiB;
static_assert(walkBytes <= folderMapBytes, "the system-files phase's moment counts the map, not a walk");
// One Java process's own texts while it is looked at (a command line of
// 32,767 characters split into arguments, masked, lowered).
inline constexpr std::uint64_t javaProcessWorkBytes = 2 * MiB;

// ---- The sum -----------------------------------------------------------------

constexpr std::uint64_t larger(std::uint64_t a, std::uint64_t b) { return a > b ? a : b; }

// How many rules of each type a rule set holds.
struct RuleCounts {
  std::size_t processName = 0;
  std::size_t filenameTerm = 0;
  std::size_t exeName = 0;
  std::size_t pathPattern = 0;
  std::size_t jvmArg = 0;
  std::size_t sha256 = 0;
  constexpr std::size_t total() const { return processName + filenameTerm + exeName + pathPattern + jvmArg + sha256; }
};

// The largest rule set the bound is kept for: the 24 file-name rules a
// flood of Recent names was tried with, and a few dozen of the other kinds.
inline constexpr RuleCounts budgetRules{16, 24, 8, 8, 8, 8};

// Alive from the rules' download to the end: the process, the rules, the
// hash memo, blocked workers and the summaries.
constexpr std::uint64_t alwaysBytes(const RuleCounts& r) {
  return processBaseBytes + ruleSetBytes + r.total() * bytesPerRuleHeld + hashMemoFiles * hashMemoFileBytes +
         blockedWorkers * blockedWorkerBytes + otherFindings * otherFindingBytes;
}

// What each phase's list holds at most once the phase is over.
constexpr std::uint64_t earlyListBytes(const RuleCounts& r) {
  // Past their caps, the entries rule application will report.
  return processes * processFindingBytes + recentFiles * recentFindingBytes +
         ruleHits * (r.processName * processFindingBytes + r.filenameTerm * recentFindingBytes);
}
constexpr std::uint64_t minecraftListBytes(const RuleCounts& r) {
  return gameFolders * (3 * minecraftList * minecraftEntryFindingBytes + launcherProfiles * profileFindingBytes) +
         ruleHits * r.sha256 * hashMatchFindingBytes;
}
constexpr std::uint64_t javaListBytes(const RuleCounts& r) {
  return javaProcesses * javaProcessFindingBytes + ruleHits * r.jvmArg * jvmArgFindingBytes;
}
constexpr std::uint64_t laterListsBytes(const RuleCounts& r) {
  return ruleHits * (r.exeName + r.pathPattern) * executionHitFindingBytes +  // execution history
         ruleHits * r.filenameTerm * (recycleHitFindingBytes + fileHitFindingBytes) +  // recycle bin, temp files
         usbSources * usbDevices * usbDeviceFindingBytes;
}
constexpr std::uint64_t systemFilesListBytes(const RuleCounts& r) {
  return ruleHits * r.filenameTerm * fileHitFindingBytes;
}
constexpr std::uint64_t ruleApplicationBytes(const RuleCounts& r) {
  return ruleHits * (r.processName * processRuleFindingBytes + r.filenameTerm * recentRuleFindingBytes);
}

// A list still growing may hold its old and its doubled room at once: up to
// three slots a finding, two more than counted above. (The scan driver keeps
// a list per phase and cuts each to its size once its phase is over, so
// only the running phase's list grows.)
constexpr std::uint64_t growingListBytes(std::uint64_t findings) { return 2 * findings * sizeof(Finding); }

// The moments at which the most is alive.
// Parsing a launcher_profiles.json, the last source of the Minecraft phase.
constexpr std::uint64_t minecraftMoment(const RuleCounts& r) {
  const std::uint64_t listed = gameFolders * (3 * minecraftList + launcherProfiles) + ruleHits * r.sha256;
  return alwaysBytes(r) + earlyListBytes(r) + minecraftListBytes(r) + growingListBytes(listed) +
         launcherProfilesFileBytes + launcherProfileValues * jsonValueBytes;
}
// The Java phase's WMI rows and window titles, then its walk.
constexpr std::uint64_t javaMoment(const RuleCounts& r) {
  return alwaysBytes(r) + earlyListBytes(r) + minecraftListBytes(r) + javaListBytes(r) +
         growingListBytes(javaProcesses + ruleHits * r.jvmArg) + (wmiRowsKept + wmiRowsAhead) * wmiRowBytes +
         windowTitles * windowTitleBytes + (windowTitlePids - windowTitles) * untitledWindowBytes +
         javaProcessWorkBytes;
}
// The system-files phase, last, with every earlier list and the folder map
// (a walk, when the volume cannot be enumerated, takes far less).
constexpr std::uint64_t systemFilesMoment(const RuleCounts& r) {
  return alwaysBytes(r) + earlyListBytes(r) + minecraftListBytes(r) + javaListBytes(r) + laterListsBytes(r) +
         systemFilesListBytes(r) + growingListBytes(ruleHits * r.filenameTerm + otherFindings) + folderMapBytes +
         folderMapExtraBytes + ruleHits * r.filenameTerm * pendingMatchBytes;
}
// The upload: every list, rule application's findings, the upload order
// and the requests; or, a moment before, rule application with the paths of
// the Recent entries it hashes (each less than its entry holds).
constexpr std::uint64_t uploadMoment(const RuleCounts& r) {
  const std::uint64_t findings = processes + recentFiles + gameFolders * (3 * minecraftList + launcherProfiles) +
                                 javaProcesses + usbSources * usbDevices + otherFindings +
                                 ruleHits * (2 * r.processName + 5 * r.filenameTerm + r.exeName + r.pathPattern +
                                             r.jvmArg + r.sha256);
  return alwaysBytes(r) + earlyListBytes(r) + minecraftListBytes(r) + javaListBytes(r) + laterListsBytes(r) +
         systemFilesListBytes(r) + ruleApplicationBytes(r) +
         growingListBytes(ruleHits * (r.processName + r.filenameTerm)) +
         larger(findings * uploadOrderBytes + requestsBytes, ruleHits * r.filenameTerm * recentFindingBytes);
}

// Before any phase: the rules document read (a JSON document of at most
// json::maxValues values) beside its request.
constexpr std::uint64_t rulesMoment(const RuleCounts& r) {
  return processBaseBytes + requestsBytes + json::maxValues * jsonValueBytes + ruleSetBytes +
         r.total() * bytesPerRuleHeld;
}

constexpr std::uint64_t worstMoment(const RuleCounts& r) {
  return larger(larger(larger(minecraftMoment(r), javaMoment(r)), larger(systemFilesMoment(r), uploadMoment(r))),
                rulesMoment(r));
}

// The most one more rule of a type can add to any of the moments: its
// matches in every phase that reads its type, rule application's findings
// and their places in the upload's order. `one` holds a single rule.
constexpr std::uint64_t mostAddedBy(const RuleCounts& one) {
  const RuleCounts none{};
  return larger(larger(minecraftMoment(one) - minecraftMoment(none), javaMoment(one) - javaMoment(none)),
                larger(systemFilesMoment(one) - systemFilesMoment(none), uploadMoment(one) - uploadMoment(none)));
}

static_assert(worstMoment(budgetRules) <= scanLimit, "a scan with the budget's rule set must fit in 256 MiB");

}  // namespace budget

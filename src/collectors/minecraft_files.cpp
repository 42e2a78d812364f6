#include "collectors/minecraft_files.h"

#include <algorithm>
#include <cwctype>
#include <functional>
#include <optional>
#include <utility>

#include "collectors/folder_listing.h"
#include "collectors/known_folders.h"
#include "collectors/system_files.h"
#include "collectors/windows_readers.h"
#include "foundation/file_open.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"
#include "rules/file_hash.h"
#include "rules/name_matching.h"

namespace {

const char* const phaseId = "minecraft_files";
const char* const stoppedNote = "minecraft files";
const char* const versionsCappedNote = "minecraft files versions capped";
const char* const modsCappedNote = "minecraft files mods capped";
const char* const packsCappedNote = "minecraft files resource packs capped";
const char* const profilesCappedNote = "minecraft files profiles capped";
const char* const matchesCappedNote = "minecraft files matches capped";

bool isDirectoryEntry(const ListedEntry& entry) { return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Asked before each entry of a source: true ends the source.
bool over(const StopPredicate& stop) { return stop && stop(); }

// isOwnFolder, a lookup not answered in time counting as no and kept for the
// phase's note.
bool ownFolder(const std::wstring& path, const StopPredicate& stop, HashMatchContext& context) {
  const std::optional<bool> own = isOwnFolder(path, stop);
  if (!own) context.notInTime = true;
  return own.value_or(false);
}

// Calls `visit` for each entry of one folder (no recursion, "." and ".."
// left out) until it returns false. A folder that cannot be listed is passed
// over; one whose open was not answered in time is kept for the note.
void listOwnFolder(const std::wstring& folder, const StopPredicate& stop, HashMatchContext& context,
                   const std::function<bool(const ListedEntry&)>& visit) {
  if (listFolder(folder, stop, visit).end == FolderOpenEnd::notInTime) context.notInTime = true;
}

void addNoteOnce(PhaseResult& result, const char* note) {
  if (std::find(result.notes.begin(), result.notes.end(), note) == result.notes.end()) result.notes.push_back(note);
}

// Counts one more entry of a list; false once the list holds `minecraftListCap`
// entries, and the first time the list's note is added.
bool mayReport(std::size_t& reported, const char* cappedNote, PhaseResult& result) {
  if (reported < minecraftListCap) {
    ++reported;
    return true;
  }
  addNoteOnce(result, cappedNote);
  return false;
}

// The mods of one game folder, each reported up to the cap and each jar
// hashed, past the cap too. Read only once its probe (modsFolderSize) found
// the folder its own and listable.
void readMods(const std::wstring& root, const StopPredicate& stop, HashMatchContext& context, PhaseResult& result) {
  const std::wstring mods = root + L"\\mods";
  std::size_t reported = 0;
  listOwnFolder(mods, stop, context, [&](const ListedEntry& item) {
    // Asked before the skip test: a folder of millions of skipped entries
    // must not outlast the share.
    if (over(stop)) return false;
    // Mod folders are neither reported nor entered.
    if (isDirectoryEntry(item)) return true;
    if (mayReport(reported, modsCappedNote, result)) {
      context.findings.push_back(makeFinding(
          phaseId, fileDetailText("mod", toUtf8(item.name), item.size, item.lastWrite, item.creation), ""));
    } else if (context.hashRules.empty()) {
      return false;  // nothing past the cap can match
    }
    // A mod past the cap is still checked: a thousand decoys must not hide it.
    if (isJarName(item.name)) {
      minecraftHashMatch(context, mods + L"\\" + item.name, item.name, item.size, item.lastWrite, item.creation,
                         item.attributes, item.reparseTag, stop);
    }
    return true;
  });
}

// Entries of a mods folder looked at to tell a small one from a large one.
constexpr std::size_t modsProbeEntries = 64;

// The entries of the mods folder of `root` ("." and ".." left out), counted
// up to one more than `limit`; none when it is missing, not its own or not
// listed (a held one is then not opened a second time to be read).
std::optional<std::size_t> modsFolderSize(const std::wstring& root, std::size_t limit, const StopPredicate& stop,
                                          HashMatchContext& context) {
  const std::wstring mods = root + L"\\mods";
  if (!ownFolder(mods, stop, context)) return std::nullopt;
  std::size_t count = 0;
  const FolderListing listing = listFolder(mods, stop, [&](const ListedEntry&) { return ++count <= limit; });
  if (listing.end == FolderOpenEnd::notInTime) context.notInTime = true;
  if (listing.end != FolderOpenEnd::opened) return std::nullopt;
  return count;
}

// The version folders of one game folder, each reported by name up to the
// cap and followed by the matches of the jars directly in it; the jars of
// version folders past the cap are hashed too.
void readVersions(const std::wstring& root, const StopPredicate& stop, HashMatchContext& context,
                  PhaseResult& result) {
  const std::wstring versions = root + L"\\versions";
  if (!ownFolder(versions, stop, context)) return;
  std::size_t reported = 0;
  bool stopped = false;
  listOwnFolder(versions, stop, context, [&](const ListedEntry& item) {
    if (over(stop)) {
      stopped = true;
      return false;
    }
    // Files directly in the versions folder are no game version.
    if (!isDirectoryEntry(item)) return true;
    const bool listed = mayReport(reported, versionsCappedNote, result);
    if (listed) context.findings.push_back(makeFinding(phaseId, "version " + toUtf8(item.name), ""));
    if (context.hashRules.empty()) return listed;
    // A version folder that is a link (junction, symbolic link) names
    // another place, maybe a share: it is reported but not listed.
    if (walkEntryOf(item.attributes, item.reparseTag) != WalkEntry::enterFolder) return true;
    const std::wstring versionFolder = versions + L"\\" + item.name;
    listOwnFolder(versionFolder, stop, context, [&](const ListedEntry& file) {
      if (over(stop)) {
        stopped = true;
        return false;
      }
      if (isDirectoryEntry(file) || !isJarName(file.name)) return true;
      minecraftHashMatch(context, versionFolder + L"\\" + file.name, file.name, file.size, file.lastWrite,
                         file.creation, file.attributes, file.reparseTag, stop);
      return true;
    });
    return !stopped;
  });
}

void readResourcePacks(const std::wstring& root, const StopPredicate& stop, HashMatchContext& context,
                       PhaseResult& result) {
  const std::wstring packs = root + L"\\resourcepacks";
  if (!ownFolder(packs, stop, context)) return;
  std::size_t reported = 0;
  listOwnFolder(packs, stop, context, [&](const ListedEntry& item) {
    if (over(stop)) return false;
    // Unpacked pack folders are not reported; packs are never hashed, so
    // nothing past the cap is looked at.
    if (isDirectoryEntry(item)) return true;
    if (!mayReport(reported, packsCappedNote, result)) return false;
    context.findings.push_back(makeFinding(
        phaseId, fileDetailText("resourcepack", toUtf8(item.name), item.size, item.lastWrite, item.creation), ""));
    return true;
  });
}

void readProfiles(const std::wstring& root, const StopPredicate& stop, HashMatchContext& context,
                  PhaseResult& result) {
  if (over(stop)) return;
  const std::wstring path = root + L"\\launcher_profiles.json";
  const std::optional<PathAttributes> asked = fileAttributesWithin(path, stop);
  if (!asked) {
    context.notInTime = true;
    return;
  }
  if (!asked->found) {
    const DWORD code = asked->error;
    // No profiles file is the usual case for the two client folders.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      context.findings.push_back(makeErrorFinding(phaseId, winErrorText("GetFileAttributesEx", code) + " for " +
                                                               toUtf8(path)));
    }
    return;
  }
  const WIN32_FILE_ATTRIBUTE_DATA& attributes = asked->data;
  if ((attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  if (fileSizeOf(attributes.nFileSizeHigh, attributes.nFileSizeLow) > launcherProfilesReadLimit) {
    context.findings.push_back(
        profilesErrorFinding(path, "larger than " + std::to_string(launcherProfilesReadLimit) + " bytes"));
    return;
  }
  const LimitedRead read = readFileLimitedWithin(path, launcherProfilesReadLimit, stop);
  if (!read.inTime) {
    context.notInTime = true;
    return;
  }
  const std::optional<std::string>& text = read.content;
  if (!text) {
    // It grew past the limit since, is locked, or cannot be opened.
    context.findings.push_back(profilesErrorFinding(path, "unreadable"));
    return;
  }
  const LauncherProfiles profiles = launcherProfiles(*text, launcherProfilesCap, stop, [&](std::string detail) {
    context.findings.push_back(makeFinding(phaseId, std::move(detail), ""));
  });
  if (profiles.tooManyValues) {
    // Within the size limit, but more values than the reader takes: too
    // large all the same, counted in values.
    context.findings.push_back(
        profilesErrorFinding(path, "larger than " + std::to_string(launcherProfileValuesCap) + " values"));
    return;
  }
  if (!profiles.parsed) {
    context.findings.push_back(profilesErrorFinding(path, "not valid JSON"));
    return;
  }
  if (profiles.capped) addNoteOnce(result, profilesCappedNote);
}

}  // namespace

std::vector<std::wstring> minecraftRoots() {
  // The system's folders: a player who starts us with APPDATA pointing at an
  // empty folder must not hide the game folder.
  const std::wstring appData = knownFolderPath(FOLDERID_RoamingAppData);
  const std::wstring userProfile = knownFolderPath(FOLDERID_Profile);
  return {
      pathUnder(appData, L"\\.minecraft"),
      pathUnder(userProfile, L"\\.lunarclient"),
      pathUnder(appData, L"\\Badlion Client"),
  };
}

std::vector<HashRule> hashRulesOf(const rules::RuleSet& ruleSet) {
  std::vector<HashRule> hashRules;
  for (const rules::Rule& rule : ruleSet.rules) {
    if (rule.type == "sha256") hashRules.push_back(HashRule{rule.pattern, rule.id, rule.title, rule.severity});
  }
  return hashRules;
}

Finding launchersFinding(const std::vector<LauncherHit>& hits) {
  std::string list;
  std::vector<std::string> names;
  for (const LauncherHit& hit : hits) {
    if (!list.empty()) list += ", ";
    list += hit.name;
    if (!hit.path.empty()) list += " (" + hit.path + ")";
    names.push_back(hit.name);
  }
  Finding finding = makeFinding(phaseId, "launchers installed: " + (hits.empty() ? std::string("none") : list), "");
  finding.hasLaunchers = true;
  finding.installedLaunchers = std::move(names);
  return finding;
}

std::string fileDetailText(const std::string& prefix, const std::string& name, std::uint64_t sizeBytes,
                           const FILETIME& lastWrite, const FILETIME& creation) {
  std::string detail =
      prefix + " " + name + " " + std::to_string(sizeBytes) + " bytes modified " + fileTimeIso(&lastWrite);
  const std::string created = creationTimeText(creation);
  if (!created.empty()) detail += " created " + created;
  return detail;
}

std::optional<bool> isOwnFolder(const std::wstring& path, const std::function<bool()>& stop) {
  // The folder's own entry, as its parent lists it: the attributes and the
  // reparse tag of a link, not of what it names.
  const std::optional<PathEntry> entry = pathEntryWithin(path, stop);
  if (!entry) return std::nullopt;
  return entry->found && walkEntryOf(entry->attributes, entry->reparseTag) == WalkEntry::enterFolder;
}

bool isJarName(const std::wstring& fileName) {
  const std::size_t n = fileName.size();
  if (n <= 3 || fileName[n - 4] != L'.') return false;
  return towlower(fileName[n - 3]) == L'j' && towlower(fileName[n - 2]) == L'a' && towlower(fileName[n - 1]) == L'r';
}

LauncherProfiles launcherProfiles(const std::string& text, std::size_t cap, const StopPredicate& stop,
                                  const std::function<void(std::string detail)>& add) {
  LauncherProfiles result;
  const std::optional<json::Value> document = json::parse(text, result.tooManyValues, launcherProfileValuesCap);
  if (!document) return result;
  result.parsed = true;
  const json::Value* profiles = document->find("profiles");
  if (profiles == nullptr || profiles->kind != json::Kind::Object) return result;
  for (const auto& member : profiles->members) {
    if (stop && stop()) {
      result.stopped = true;
      break;
    }
    if (result.count >= cap) {
      result.capped = true;
      break;
    }
    // find() gives nothing on a value that is not an object.
    const json::Value* name = member.second.find("name");
    const json::Value* lastVersionId = member.second.find("lastVersionId");
    const json::Value* gameDir = member.second.find("gameDir");
    const std::string label = name != nullptr && !name->asString().empty() ? name->asString() : member.first;
    std::string detail = "profile " + label;
    if (lastVersionId != nullptr) detail += " lastVersionId " + lastVersionId->asString();
    if (gameDir != nullptr) detail += " gameDir " + gameDir->asString();
    // Cut here already: a profile name of megabytes is not copied around.
    ++result.count;
    add(truncateUtf8(detail, maxDetailBytes));
  }
  return result;
}

Finding profilesErrorFinding(const std::wstring& path, const std::string& problem) {
  return makeErrorFinding(phaseId, "launcher profiles " + problem + " for " + toUtf8(path));
}

Finding hashMatchFinding(const HashRule& rule, const std::string& digest, const std::wstring& fullPath,
                         const std::wstring& fileName, std::uint64_t sizeBytes, const FILETIME& lastWrite,
                         const FILETIME& creation) {
  const std::string path = toUtf8(fullPath);
  const std::string modified = fileTimeIso(&lastWrite);
  Finding finding;
  finding.severity = rule.severity;
  finding.module = phaseId;
  finding.detail = matchedFileDetail(path, std::to_string(sizeBytes), modified);
  finding.observedAt = nowIso();
  finding.ruleId = rule.ruleId;
  finding.title = rule.title;
  Evidence& evidence = finding.evidence;
  evidence.present = true;
  // Cut as every other phase's evidence path: the game folder lies under a
  // known folder the player can move to a path of 32,767 characters, and a
  // rule's matches are a hundred copies of it.
  evidence.path = truncateUtf8(path, matchedPathBytes);
  evidence.name = toUtf8(fileName);
  evidence.sizeBytes = sizeBytes;
  evidence.modifiedAt = modified;
  evidence.createdAt = creationTimeText(creation);
  evidence.sha256 = digest;
  return finding;
}

void minecraftHashMatch(HashMatchContext& context, const std::wstring& fullPath, const std::wstring& fileName,
                        std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation,
                        std::uint32_t attributes, std::uint32_t reparseTag, const StopPredicate& stop) {
  if (context.hashRules.empty()) return;
  // A jar that is a link names another file, which may be on a share or a
  // pipe: it is not opened, as a file that cannot be hashed.
  if (walkEntryOf(attributes, reparseTag) != WalkEntry::file) return;
  context.ruleHits.resize(context.hashRules.size(), 0);
  if (std::all_of(context.ruleHits.begin(), context.ruleHits.end(),
                  [](std::uint64_t hits) { return hits >= rules::ruleHitCap; })) {
    context.matchesCapped = true;
    return;
  }
  // A cloud placeholder is refused from its listed attributes, unopened.
  const FileHash hash = sha256FileWithin(fullPath, attributes, stop);
  if (hash.skipped == timeSpentSkipped) context.notInTime = true;
  if (hash.hex.empty()) return;
  for (std::size_t i = 0; i < context.hashRules.size(); ++i) {
    const HashRule& rule = context.hashRules[i];
    if (rule.sha256 != hash.hex) continue;
    if (context.ruleHits[i] >= rules::ruleHitCap) {
      context.matchesCapped = true;
      continue;
    }
    ++context.ruleHits[i];
    context.findings.push_back(
        hashMatchFinding(rule, hash.hex, fullPath, fileName, sizeBytes, lastWrite, creation));
  }
}

std::vector<std::size_t> smallestFirst(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&sizes](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
  return order;
}

Finding unlistableRootFinding(const std::wstring& root, std::uint32_t code) {
  return makeErrorFinding(phaseId, winErrorText("FindFirstFile", code) + " for " + toUtf8(root));
}

Finding notLocalRootFinding(const std::wstring& root) {
  return makeErrorFinding(phaseId, toUtf8(root) + " is not on a local drive");
}

void readMinecraftSources(const std::vector<std::wstring>& roots, const LauncherDetector& detect,
                          HashMatchContext& context, PhaseResult& result, const StopPredicate& stop,
                          SteadyTime shareEnd, std::function<SteadyTime()> now) {
  std::vector<std::wstring> folders;
  for (const std::wstring& root : roots) {
    if (root.empty()) continue;
    // Opened as its listing would be: a junction to another local folder is
    // followed, a place that is not on a local disk is not listed. A game
    // that is not installed has no folder: no finding.
    const OpenedFolder probe = openFolderWithin(root, stop);
    switch (probe.end) {
      case FolderOpenEnd::opened:
        folders.push_back(root);
        break;
      case FolderOpenEnd::failed:
        if (!namesNoFolder(probe.error)) context.findings.push_back(unlistableRootFinding(root, probe.error));
        break;
      case FolderOpenEnd::notLocal:
        context.findings.push_back(notLocalRootFinding(root));
        break;
      case FolderOpenEnd::notInTime:
        context.notInTime = true;
        break;
    }
  }

  bool cutShort = false;
  // Runs one source unless the phase, or the part of it the source belongs
  // to, is over; a source cut short or never run is remembered for the note.
  const auto run = [&cutShort](SourceShares& shares, const auto& read) {
    if (startSource(shares)) read();
    if (sourceCutShort(shares)) cutShort = true;
  };
  SourceShares phase = shareSources(stop, shareEnd, 2, now);
  const StopPredicate partStop = sourceStopOf(phase);
  run(phase, [&] {
    // Small mods folders first: each ends at once and leaves its time to the
    // large ones after it, so one folder flooded with decoys has nearly all
    // of this half, and several share it.
    std::vector<std::size_t> readable;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (const std::optional<std::size_t> size = modsFolderSize(folders[i], modsProbeEntries, partStop, context)) {
        readable.push_back(i);
        sizes.push_back(*size);
      }
    }
    SourceShares mods = shareSources(partStop, phase.sourceEnd, readable.size(), now);
    const StopPredicate sourceStop = sourceStopOf(mods);
    for (const std::size_t i : smallestFirst(sizes)) {
      run(mods, [&] { readMods(folders[readable[i]], sourceStop, context, result); });
    }
  });
  bool summarised = false;
  run(phase, [&] {
    SourceShares rest = shareSources(partStop, phase.sourceEnd, 3 * folders.size() + 1, now);
    const StopPredicate sourceStop = sourceStopOf(rest);
    for (const std::wstring& root : folders) run(rest, [&] { readVersions(root, sourceStop, context, result); });
    LauncherDetection detection;
    run(rest, [&] { detection = detect(sourceStop, rest.sourceEnd, now); });
    if (detection.cutShort) cutShort = true;
    context.findings.push_back(launchersFinding(detection.hits));
    summarised = true;
    for (const std::wstring& root : folders) run(rest, [&] { readResourcePacks(root, sourceStop, context, result); });
    for (const std::wstring& root : folders) run(rest, [&] { readProfiles(root, sourceStop, context, result); });
  });
  // The summary is always there: "none" then says only what was seen before
  // the phase's time ran out, and the note says it ran out.
  if (!summarised) context.findings.push_back(launchersFinding({}));
  if (context.matchesCapped) addNoteOnce(result, matchesCappedNote);
  if (cutShort || context.notInTime) addNoteOnce(result, stoppedNote);
}

void collectMinecraftFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                           PhaseResult& result, SteadyTime shareEnd) {
  const std::vector<HashRule> hashRules = hashRulesOf(ruleSet);
  HashMatchContext context{hashRules, findings};
  readMinecraftSources(minecraftRoots(), detectLaunchers, context, result, stop, shareEnd);
}

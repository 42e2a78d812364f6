#include "collectors/minecraft_files.h"

#include <cwctype>
#include <functional>
#include <optional>
#include <utility>

#include "collectors/known_folders.h"
#include "collectors/system_files.h"
#include "collectors/windows_readers.h"
#include "foundation/json.h"
#include "foundation/text_utils.h"
#include "rules/file_hash.h"

namespace {

const char* const phaseId = "minecraft_files";
const char* const stoppedNote = "minecraft files";

bool isDirectoryEntry(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isDotEntry(const WIN32_FIND_DATAW& entry) {
  const std::wstring name = entry.cFileName;
  return name == L"." || name == L"..";
}

std::uint64_t sizeOf(const WIN32_FIND_DATAW& entry) { return fileSizeOf(entry.nFileSizeHigh, entry.nFileSizeLow); }

HANDLE openListing(const std::wstring& folder, WIN32_FIND_DATAW& entry) {
  return findFirstEntry(folder + L"\\*", entry);
}

// Calls `visit` for each entry of one folder (no recursion) until it returns
// false. False when the listing could not start.
bool listFolder(const std::wstring& folder, const std::function<bool(const WIN32_FIND_DATAW&)>& visit) {
  WIN32_FIND_DATAW entry;
  HANDLE find = openListing(folder, entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    if (!visit(entry)) break;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return true;
}

// False when the stop predicate ended the phase during the versions.
bool collectVersions(const std::wstring& root, HashMatchContext& context, PhaseResult& result) {
  const std::wstring versions = root + L"\\versions";
  if (!isDirectory(versions)) return true;
  bool stopped = false;
  listFolder(versions, [&](const WIN32_FIND_DATAW& item) {
    // Files directly in the versions folder are no game version.
    if (!isDirectoryEntry(item) || isDotEntry(item)) return true;
    const std::wstring versionName = item.cFileName;
    context.findings.push_back(makeFinding(phaseId, "version " + toUtf8(versionName), ""));
    const std::wstring versionFolder = versions + L"\\" + versionName;
    listFolder(versionFolder, [&](const WIN32_FIND_DATAW& file) {
      if (isDirectoryEntry(file) || !isJarName(file.cFileName)) return true;
      minecraftHashMatch(context, versionFolder + L"\\" + file.cFileName, file.cFileName, sizeOf(file),
                         file.ftLastWriteTime, file.ftCreationTime);
      return true;
    });
    if (context.stop()) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!stopped) return true;
  result.notes.push_back(stoppedNote);
  return false;
}

void collectMods(const std::wstring& root, HashMatchContext& context) {
  const std::wstring mods = root + L"\\mods";
  if (!isDirectory(mods)) return;
  listFolder(mods, [&](const WIN32_FIND_DATAW& item) {
    // Mod folders are neither reported nor entered.
    if (isDirectoryEntry(item)) return true;
    const std::uint64_t size = sizeOf(item);
    context.findings.push_back(makeFinding(
        phaseId, fileDetailText("mod", toUtf8(item.cFileName), size, item.ftLastWriteTime, item.ftCreationTime), ""));
    if (isJarName(item.cFileName)) {
      minecraftHashMatch(context, mods + L"\\" + item.cFileName, item.cFileName, size, item.ftLastWriteTime,
                         item.ftCreationTime);
    }
    return true;
  });
}

void collectResourcePacks(const std::wstring& root, std::vector<Finding>& findings) {
  const std::wstring packs = root + L"\\resourcepacks";
  if (!isDirectory(packs)) return;
  listFolder(packs, [&](const WIN32_FIND_DATAW& item) {
    // Unpacked pack folders are not reported; packs are never hashed.
    if (isDirectoryEntry(item)) return true;
    findings.push_back(makeFinding(phaseId,
                                   fileDetailText("resourcepack", toUtf8(item.cFileName), sizeOf(item),
                                                  item.ftLastWriteTime, item.ftCreationTime),
                                   ""));
    return true;
  });
}

void collectProfiles(const std::wstring& root, std::vector<Finding>& findings) {
  const std::optional<std::string> text =
      readFileLimited(root + L"\\launcher_profiles.json", launcherProfilesReadLimit);
  if (!text) return;
  for (const std::string& detail : launcherProfileDetails(*text)) findings.push_back(makeFinding(phaseId, detail, ""));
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

bool isJarName(const std::wstring& fileName) {
  const std::size_t n = fileName.size();
  if (n <= 3 || fileName[n - 4] != L'.') return false;
  return towlower(fileName[n - 3]) == L'j' && towlower(fileName[n - 2]) == L'a' && towlower(fileName[n - 1]) == L'r';
}

std::vector<std::string> launcherProfileDetails(const std::string& text) {
  std::vector<std::string> details;
  const std::optional<json::Value> document = json::parse(text);
  if (!document) return details;
  const json::Value* profiles = document->find("profiles");
  if (profiles == nullptr || profiles->kind != json::Kind::Object) return details;
  for (const auto& member : profiles->members) {
    // find() gives nothing on a value that is not an object.
    const json::Value* name = member.second.find("name");
    const json::Value* lastVersionId = member.second.find("lastVersionId");
    const json::Value* gameDir = member.second.find("gameDir");
    const std::string label = name != nullptr && !name->asString().empty() ? name->asString() : member.first;
    std::string detail = "profile " + label;
    if (lastVersionId != nullptr) detail += " lastVersionId " + lastVersionId->asString();
    if (gameDir != nullptr) detail += " gameDir " + gameDir->asString();
    details.push_back(std::move(detail));
  }
  return details;
}

std::vector<Finding> hashMatchFindings(const std::vector<HashRule>& hashRules, const std::string& digest,
                                       const std::wstring& fullPath, const std::wstring& fileName,
                                       std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation) {
  std::vector<Finding> matches;
  if (digest.empty()) return matches;
  const std::string path = toUtf8(fullPath);
  const std::string modified = fileTimeIso(&lastWrite);
  for (const HashRule& rule : hashRules) {
    if (rule.sha256 != digest) continue;
    Finding finding;
    finding.severity = rule.severity;
    finding.module = phaseId;
    finding.detail = matchedFileDetail(path, std::to_string(sizeBytes), modified);
    finding.observedAt = nowIso();
    finding.ruleId = rule.ruleId;
    finding.title = rule.title;
    Evidence& evidence = finding.evidence;
    evidence.present = true;
    evidence.path = path;
    evidence.name = toUtf8(fileName);
    evidence.sizeBytes = sizeBytes;
    evidence.modifiedAt = modified;
    evidence.createdAt = creationTimeText(creation);
    evidence.sha256 = digest;
    matches.push_back(std::move(finding));
  }
  return matches;
}

void minecraftHashMatch(HashMatchContext& context, const std::wstring& fullPath, const std::wstring& fileName,
                        std::uint64_t sizeBytes, const FILETIME& lastWrite, const FILETIME& creation) {
  if (context.hashRules.empty()) return;
  // Past the deadline the file is still reported by its caller, only not hashed.
  if (context.stop()) return;
  const FileHash hash = sha256File(fullPath);
  for (Finding& finding :
       hashMatchFindings(context.hashRules, hash.hex, fullPath, fileName, sizeBytes, lastWrite, creation)) {
    context.findings.push_back(std::move(finding));
  }
}

Finding unlistableRootFinding(const std::wstring& root, std::uint32_t code) {
  return makeErrorFinding(phaseId, winErrorText("FindFirstFile", code) + " for " + toUtf8(root));
}

bool collectMinecraftRoot(const std::wstring& root, HashMatchContext& context, PhaseResult& result) {
  if (root.empty() || !isDirectory(root)) return true;
  if (context.stop()) {
    result.notes.push_back(stoppedNote);
    return false;
  }
  WIN32_FIND_DATAW probe;
  HANDLE find = openListing(root, probe);
  if (find == INVALID_HANDLE_VALUE) {
    context.findings.push_back(unlistableRootFinding(root, GetLastError()));
    return true;
  }
  FindClose(find);
  if (!collectVersions(root, context, result)) return false;
  collectMods(root, context);
  collectResourcePacks(root, context.findings);
  collectProfiles(root, context.findings);
  return true;
}

void collectMinecraftFiles(const rules::RuleSet& ruleSet, std::vector<Finding>& findings, const StopPredicate& stop,
                           PhaseResult& result) {
  const std::vector<std::wstring> roots = minecraftRoots();
  findings.push_back(launchersFinding(detectLaunchers()));
  const std::vector<HashRule> hashRules = hashRulesOf(ruleSet);
  HashMatchContext context{hashRules, stop, findings};
  for (const std::wstring& root : roots) {
    if (!collectMinecraftRoot(root, context, result)) return;
  }
}

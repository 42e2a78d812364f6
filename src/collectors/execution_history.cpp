#include "collectors/execution_history.h"

#include <cstdint>
#include <utility>

#include "collectors/finding_builders.h"
#include "collectors/known_folders.h"
#include "collectors/windows_readers.h"
#include "foundation/path_kinds.h"
#include "foundation/text_utils.h"
#include "rules/name_matching.h"

namespace {

const char* const phaseId = "execution_history";

// Texts cut for the evidence; the detail keeps the whole path.
constexpr std::uint64_t evidencePathBytes = 1024;
constexpr std::uint64_t evidenceNameBytes = 260;

const wchar_t* const prefetchSwitchKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";
const wchar_t* const bamKey = L"SYSTEM\\CurrentControlSet\\Services\\bam\\State\\UserSettings";
const wchar_t* const userAssistKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist";
constexpr std::size_t knownFolderCacheSize = 128;

// Every value of the BAM and UserAssist trees that is a candidate record.
using ValueParser = std::function<std::optional<ExecutionEntry>(const std::wstring&, const unsigned char*,
                                                                std::size_t)>;

// How one of the two registry sources lays out its tree: the per-subkey key
// holding the values is the subkey itself (bam) or its "Count" key
// (userassist, where a GUID without one is simply not a record).
struct TreeLayout {
  std::string prefix;  // "bam: " or "userassist: "
  std::wstring valueKeySuffix;
  bool skipMissingValueKey;
};

std::wstring enumSubkeyName(HKEY key, DWORD index, std::vector<wchar_t>& buffer, bool& ok) {
  DWORD length = static_cast<DWORD>(buffer.size());
  ok = RegEnumKeyExW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  return ok ? std::wstring(buffer.data(), length) : std::wstring();
}

// Reads the REG_BINARY values of one per-subkey key through `parse`.
void readValues(HKEY key, const ValueParser& parse, std::vector<ExecutionEntry>& entries) {
  DWORD valueCount = 0;
  DWORD longestName = 0;
  DWORD longestData = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount, &longestName,
                       &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
    return;
  }
  std::vector<wchar_t> name(static_cast<std::size_t>(longestName) + 1);
  std::vector<unsigned char> data(static_cast<std::size_t>(longestData) + 1);
  for (DWORD index = 0; index < valueCount; ++index) {
    DWORD nameLength = longestName + 1;
    DWORD dataLength = longestData;
    DWORD type = 0;
    if (RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength) !=
        ERROR_SUCCESS) {
      continue;
    }
    if (type != REG_BINARY) continue;
    std::optional<ExecutionEntry> entry = parse(std::wstring(name.data(), nameLength), data.data(), dataLength);
    if (entry) entries.push_back(std::move(*entry));
  }
}

std::string walkTree(HKEY root, const std::wstring& subkey, const TreeLayout& layout,
                     const std::function<void()>& onRootOpened, const ValueParser& parse,
                     std::vector<ExecutionEntry>& entries) {
  HKEY top = nullptr;
  const LONG opened = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &top);
  if (opened == ERROR_FILE_NOT_FOUND) return layout.prefix + "not present";
  if (opened != ERROR_SUCCESS) return layout.prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(opened));
  if (onRootOpened) onRootOpened();

  DWORD subkeyCount = 0;
  DWORD longestSubkey = 0;
  const LONG queried = RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subkeyCount, &longestSubkey, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  if (queried != ERROR_SUCCESS) {
    RegCloseKey(top);
    return layout.prefix + winErrorText("RegQueryInfoKey", static_cast<std::uint32_t>(queried));
  }

  std::string error;
  std::vector<wchar_t> nameBuffer(static_cast<std::size_t>(longestSubkey) + 1);
  for (DWORD index = 0; index < subkeyCount; ++index) {
    bool listed = false;
    const std::wstring name = enumSubkeyName(top, index, nameBuffer, listed);
    if (!listed) continue;
    HKEY valueKey = nullptr;
    const LONG status = RegOpenKeyExW(top, (name + layout.valueKeySuffix).c_str(), 0, KEY_READ, &valueKey);
    if (status != ERROR_SUCCESS) {
      if (status == ERROR_FILE_NOT_FOUND && layout.skipMissingValueKey) continue;
      // The walk goes on: the other users' records are still worth reading.
      error = layout.prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(status));
      continue;
    }
    readValues(valueKey, parse, entries);
    RegCloseKey(valueKey);
  }
  RegCloseKey(top);
  return error;
}

// "<source> <path> last run <time> [run count <n>]"
std::string matchDetail(const ExecutionEntry& entry) {
  std::string detail = entry.source + " " + entry.path + " last run " +
                       (entry.lastRunAt.empty() ? std::string("unavailable") : entry.lastRunAt);
  if (!entry.runCount.empty()) detail += " run count " + entry.runCount;
  return detail;
}

}  // namespace

void runExecutionSource(const std::string& sourceId, const ExecutionSourceReader& read, StopLatch& latch,
                        const StopPredicate& stop, const std::vector<ExecutionEntry>& entries,
                        std::vector<Finding>& findings, ExecutionHistoryResult& result) {
  if (!nextSourceMayRun(latch, stop)) return;
  const std::size_t before = entries.size();
  const std::string error = read();
  const std::size_t appended = entries.size() - before;
  if (error.empty() || appended > 0) {
    findings.push_back(makeFinding(phaseId, sourceId + " " + std::to_string(appended) + " entries", std::string()));
  }
  if (!error.empty()) {
    findings.push_back(makeErrorFinding(phaseId, error));
    result.notes.push_back("execution history " + sourceId);
  }
}

std::string prefetchExeName(const std::string& fileName) {
  if (fileName.size() <= 3) return std::string();
  const std::string extension = asciiLower(fileName.substr(fileName.size() - 3));
  if (extension != ".pf") return std::string();
  const std::string stem = fileName.substr(0, fileName.size() - 3);
  const std::size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash == 0) return std::string();
  const std::string hash = stem.substr(dash + 1);
  if (hash.size() != 8) return std::string();
  for (char c : hash) {
    if (hexDigitValue(c) < 0) return std::string();
  }
  return stem.substr(0, dash);
}

bool prefetcherDisabled() {
  HKEY key = nullptr;
  // A switch that cannot be read leaves the prefetcher counted as enabled.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, prefetchSwitchKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD value = 0xFFFFFFFFu;
  DWORD size = sizeof value;
  const LONG status =
      RegQueryValueExW(key, L"EnablePrefetcher", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_DWORD && value == 0;
}

std::wstring prefetchFolder() {
  return pathUnder(systemWindowsFolder(), L"\\Prefetch");
}

std::string readPrefetch(const std::wstring& folder, bool disabled, std::vector<ExecutionEntry>& entries) {
  const std::string nothingFound = disabled ? "prefetch: disabled" : "prefetch: no entries";
  WIN32_FIND_DATAW item;
  HANDLE find = findFirstEntry(folder + L"\\*.pf", item);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return nothingFound;
    return "prefetch: " + winErrorText("FindFirstFile", code);
  }
  std::size_t appended = 0;
  do {
    if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string fileName = toUtf8(item.cFileName);
    std::string exeName = prefetchExeName(fileName);
    if (exeName.empty()) continue;
    ExecutionEntry entry;
    entry.source = "prefetch";
    entry.path = toUtf8(folder + L"\\" + item.cFileName);
    entry.name = std::move(exeName);
    entry.lastRunAt = fileTimeIso(&item.ftLastWriteTime);
    entry.hasProgramPath = false;
    entries.push_back(std::move(entry));
    ++appended;
  } while (FindNextFileW(find, &item));
  FindClose(find);
  return appended == 0 ? nothingFound : std::string();
}

std::string readBamEntries(HKEY root, const std::wstring& subkey, std::vector<ExecutionEntry>& entries) {
  std::vector<DeviceMapping> mappings;
  const TreeLayout layout{"bam: ", L"", false};
  return walkTree(
      root, subkey, layout, [&mappings] { mappings = dosDeviceMappings(); },
      [&mappings](const std::wstring& name, const unsigned char* data, std::size_t size) {
        return parseBamValue(name, data, size, mappings);
      },
      entries);
}

std::string readUserAssist(HKEY root, const std::wstring& subkey, std::vector<ExecutionEntry>& entries,
                           const KnownFolderResolver& resolve) {
  const TreeLayout layout{"userassist: ", L"\\Count", true};
  // Most values name one of a handful of folders: each is asked of Windows
  // once. Known folders number about a hundred; ids past the cache's room
  // (which only invented values reach) are asked each time, so that the
  // search of the cache never grows with the values.
  std::vector<std::pair<KNOWNFOLDERID, std::wstring>> folders;
  const KnownFolderResolver cached = [&folders, &resolve](const KNOWNFOLDERID& id) {
    for (const auto& folder : folders) {
      if (IsEqualGUID(folder.first, id)) return folder.second;
    }
    std::wstring path = resolve(id);
    if (folders.size() < knownFolderCacheSize) folders.emplace_back(id, path);
    return path;
  };
  const KnownFolderResolver lookup = resolve ? cached : KnownFolderResolver();
  return walkTree(
      root, subkey, layout, nullptr,
      [&lookup](const std::wstring& name, const unsigned char* data, std::size_t size) {
        std::optional<ExecutionEntry> entry = parseUserAssistValue(name, data, size);
        if (entry) resolveUserAssistFolder(*entry, lookup);
        return entry;
      },
      entries);
}

std::optional<ExecutionEntry> parseBamValue(const std::wstring& name, const unsigned char* data, std::size_t size,
                                            const std::vector<DeviceMapping>& mappings) {
  if (name.empty() || size < 8) return std::nullopt;
  ExecutionEntry entry;
  entry.source = "bam";
  entry.path = ntToDosPath(toUtf8(name), mappings);
  entry.name = baseName(entry.path);
  entry.lastRunAt = filetimeTextAt(data, size, 0);
  entry.hasProgramPath = true;
  return entry;
}

std::string rot13(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
  }
  return text;
}

std::optional<ExecutionEntry> parseUserAssistValue(const std::wstring& name, const unsigned char* data,
                                                   std::size_t size) {
  std::string decoded = rot13(toUtf8(name));
  // Explorer's own counters ("UEME_CTLSESSION" and the like) are not programs.
  if (decoded.empty() || decoded.rfind("UEME_", 0) == 0) return std::nullopt;
  ExecutionEntry entry;
  entry.source = "userassist";
  entry.name = baseName(decoded);
  entry.path = std::move(decoded);
  entry.hasProgramPath = true;
  if (size >= 72) {
    entry.runCount = std::to_string(littleEndian32(data + 4));
    entry.lastRunAt = filetimeTextAt(data, size, 60);
  }
  return entry;
}

void resolveUserAssistFolder(ExecutionEntry& entry, const KnownFolderResolver& resolve) {
  std::string path = resolveKnownFolderPrefix(entry.path, resolve);
  if (path == entry.path) return;
  entry.path = std::move(path);
  entry.name = baseName(entry.path);
}

std::vector<DeviceMapping> dosDeviceMappings() {
  std::vector<DeviceMapping> mappings;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    const std::wstring target = dosDeviceTarget(letter);
    // An empty target would be a prefix of every path and map them all.
    if (target.empty()) continue;
    const wchar_t drive[3] = {letter, L':', L'\0'};
    mappings.push_back(DeviceMapping{toUtf8(target), toUtf8(drive)});
  }
  return mappings;
}

std::string ntToDosPath(const std::string& ntPath, const std::vector<DeviceMapping>& mappings) {
  for (const DeviceMapping& mapping : mappings) {
    const std::size_t length = mapping.device.size();
    // The device must end where a path component ends: \Device\HarddiskVolume3
    // does not stand for \Device\HarddiskVolume30.
    if (length >= ntPath.size() || ntPath[length] != '\\') continue;
    if (asciiLower(ntPath.substr(0, length)) == asciiLower(mapping.device)) {
      return mapping.drive + ntPath.substr(length);
    }
  }
  return ntPath;
}

std::vector<Finding> matchExecutionHistory(const rules::RuleSet& ruleSet, const std::vector<ExecutionEntry>& entries,
                                           bool& capped) {
  rules::NameMatcher exeNames(ruleSet, "exe_name", rules::ruleHitCap, rules::MatchMode::glob);
  rules::NameMatcher pathPatterns(ruleSet, "path_pattern", rules::ruleHitCap, rules::MatchMode::substring);
  std::vector<Finding> findings;
  std::vector<rules::RuleHit> hits;
  for (const ExecutionEntry& entry : entries) {
    hits.clear();
    exeNames.match(entry.name, hits);
    // A Prefetch file's path is not the program's: path rules would only
    // ever see the Prefetch folder.
    if (entry.hasProgramPath) pathPatterns.match(entry.path, hits);
    if (hits.empty()) continue;
    const std::string detail = matchDetail(entry);
    for (const rules::RuleHit& hit : hits) {
      Finding finding = makeFinding(phaseId, detail, std::string());
      finding.severity = hit.severity;
      finding.ruleId = hit.ruleId;
      finding.title = hit.title;
      Evidence& evidence = finding.evidence;
      evidence.present = true;
      evidence.path = truncateUtf8(entry.path, evidencePathBytes);
      evidence.name = truncateUtf8(entry.name, evidenceNameBytes);
      evidence.lastRunAt = entry.lastRunAt;
      evidence.source = entry.source;
      findings.push_back(std::move(finding));
    }
  }
  capped = exeNames.capped || pathPatterns.capped;
  return findings;
}

void collectExecutionHistory(const rules::RuleSet& ruleSet, std::vector<Finding>& findings,
                             const StopPredicate& stop, ExecutionHistoryResult& result) {
  std::vector<ExecutionEntry> entries;
  StopLatch latch;
  const ExecutionSourceReader prefetchSource = [&entries] {
    const std::wstring folder = prefetchFolder();
    // Without the Windows folder there is no Prefetch folder to list; the
    // root of the current drive is no stand-in.
    if (folder.empty()) return "prefetch: " + winErrorText("GetSystemWindowsDirectory", GetLastError());
    const bool disabled = prefetcherDisabled();
    return readPrefetch(folder, disabled, entries);
  };
  const ExecutionSourceReader bamSource = [&entries] { return readBamEntries(HKEY_LOCAL_MACHINE, bamKey, entries); };
  const ExecutionSourceReader userAssistSource = [&entries] {
    return readUserAssist(HKEY_CURRENT_USER, userAssistKey, entries);
  };
  runExecutionSource("prefetch", prefetchSource, latch, stop, entries, findings, result);
  runExecutionSource("bam", bamSource, latch, stop, entries, findings, result);
  runExecutionSource("userassist", userAssistSource, latch, stop, entries, findings, result);
  if (latch.stopped) result.notes.push_back("execution history");

  // Entries collected before the budget ran out are still matched.
  bool capped = false;
  std::vector<Finding> matches = matchExecutionHistory(ruleSet, entries, capped);
  for (Finding& match : matches) findings.push_back(std::move(match));
  if (capped) result.notes.push_back("execution history matches capped");
}
